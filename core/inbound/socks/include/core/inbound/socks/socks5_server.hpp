// The SOCKS5 server dialogue (RFC 1928, RFC 1929 username/password) of the
// mixed port:
//
//   greeting   05 NMETHODS METHODS...         method   05 (00 | 02 | FF)
//   password   01 ULEN UNAME PLEN PASSWD      status   01 (00 | FF | code)
//   request    05 CMD RSV ATYP ADDR PORT      reply    05 REP 00 ATYP ADDR PORT
//
// CONNECT is routed by auto_proxy_connect and copied both ways with
// relay_bidirectional; BIND is refused with 07; UDP ASSOCIATE (when the mode
// serves UDP) is answered with the UDP-associate address and the TCP
// connection is then held until the client closes it. A client that closes
// during its greeting ends the dialogue quietly; a missing active outbound
// closes the connection without a reply.
//
// Every message is read with exact reads from the unbuffered stream, so no
// client data is read ahead of the relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/error/socks_error.hpp"
#include "core/inbound/socks/socks_settings.hpp"

namespace tarnix::core::inbound::socks {

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodPassword = 0x02;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xff;

// The method the server picks from the client's list: with users, the
// password method; without, no authentication. A method the server could not
// complete (the password method with nobody to check against) is never
// picked. kMethodNoneAcceptable when nothing fits.
std::uint8_t choose_socks5_method(base::ByteSpan offered, bool has_users);

// REP for a CONNECT whose connect failed: a refused connection 05, an aborted
// one 04, every other failure (a rule's "block" included) 03.
Socks5Reply socks5_connect_failure_reply(const base::IoError& error);

// Runs the whole dialogue on `stream`, whose first byte is the version 05,
// including the relay of a CONNECT. `client` is the client's address, the one
// error replies carry. The handshake up to the request must be over by
// `handshake_deadline` on the settings' clock.
boost::asio::awaitable<SocksResult> handle_socks5_connection(
    base::ByteStream& stream, const boost::asio::ip::tcp::endpoint& client,
    const SocksSettings& settings, base::Clock::time_point handshake_deadline);

}  // namespace tarnix::core::inbound::socks
