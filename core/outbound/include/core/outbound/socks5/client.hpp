// The client side of a SOCKS5 handshake (RFC 1928) over a connected byte
// stream, with the username/password sub-negotiation of RFC 1929:
//
//   client                              server
//   05 01 M                  ->                     M = 02 with credentials, else 00
//                            <-  05 M               any other method is refused
//   01 ULEN UNAME PLEN PASSWD ->                    only when M = 02
//                            <-  01 00              any other status is refused
//   05 CMD 00 ATYP ADDR PORT ->
//                            <-  05 REP RSV ATYP BND.ADDR BND.PORT
//
// Every message goes out whole from one buffer of exactly its size, and every
// read asks for no more than the rest of the server's current message, so
// bytes the server sends after its reply stay in the stream for the caller.
// REP is judged only once the bound address has been read: a failure reply
// cut short is "early eof", not its reply text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/common/address.hpp"
#include "core/config/outbound_spec.hpp"
#include "core/error/socks_error.hpp"

namespace tarnix::core::socks5 {

// The byte on the wire. The client sends Connect and UdpAssociate.
enum class Command : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

// Runs the handshake on `stream` and returns the bound address of the reply;
// the stream is then positioned just after the reply. Failures, as SocksError:
//   I/O of the stream, and the reply's address reader   IoError (unchanged)
//   VER of the method selection or the reply not 05     UnsupportedSocksVersion
//   METHOD not the one offered (FF included)            NoAcceptableAuthMethod
//   VER of the auth response not 01                     UnsupportedPasswdAuthVersion
//   STATUS of the auth response not 00                  PasswdAuthFailed
//   REP not 00                                          Reply
//   a user name or password over 255 bytes              PasswdAuthInvalidRequest
//   a target name over 255 bytes                        AddressErr
// The last two are found before anything of their message is sent: their
// length bytes could not say them. After a failure the stream is of no
// further use. No time limit of its own (socks5_handshake_within has one).
boost::asio::awaitable<std::expected<Address, SocksError>> socks5_handshake(
    base::ByteStream& stream, Command command, const Address& target,
    const std::optional<config::Socks5AuthSpec>& auth);

// The CONNECT handshake; the bound address is of no use to the caller.
boost::asio::awaitable<std::expected<void, SocksError>> socks5_client_connect(
    base::ByteStream& stream, const Address& target,
    const std::optional<config::Socks5AuthSpec>& auth);

inline constexpr std::string_view kHandshakeTimeoutText = "socks5 handshake timeout";

// socks5_handshake within `limit` of `clock`, as I/O errors: a server that
// accepts the connection and then stays silent fails it with TimedOut,
// "socks5 handshake timeout" (the handshake is cancelled; the stream is of no
// further use); a SocksError becomes kind Other with its text.
boost::asio::awaitable<base::IoResult<Address>> socks5_handshake_within(
    base::Clock& clock, base::Clock::duration limit, base::ByteStream& stream, Command command,
    const Address& target, const std::optional<config::Socks5AuthSpec>& auth);

}  // namespace tarnix::core::socks5
