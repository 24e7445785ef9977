// SOCKS5 UDP ASSOCIATE (RFC 1928): a TCP control connection on which the
// server grants a UDP relay, and a UDP socket connected to that relay. Every
// datagram on the socket, both ways, is
//
//   RSV 00 00 | FRAG | address (wire form) | payload
//
// FRAG is always 00 when sent and not looked at on receipt: every datagram is
// taken as a whole one. The relay lives as long as the control connection, so
// the association holds it open, unread and unwritten, and closes both
// together when dropped. Nothing watches the control connection: when the
// server closes it, datagrams simply stay unanswered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/config/outbound_spec.hpp"
#include "core/config/relay_config.hpp"
#include "core/outbound/shadowsocks/udp_socket.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/leaf_stream.hpp"
#include "core/relay/udp_leaf_socket.hpp"

namespace tarnix::core::socks5 {

// The header of a received datagram.
struct UdpHeader {
  Address source;
  std::uint8_t frag = 0;
  std::size_t len = 0;  // bytes before the payload
};

// Reads RSV RSV FRAG and the address from the start of `datagram`, field by
// field as the address stream reader does. Failures:
//   the datagram ends early   UnexpectedEof, "early eof"
//   ATYP not 1, 3 or 4        Other, "address typr not support"
//   a name that is not UTF-8  Other, "address read error"
base::IoResult<UdpHeader> read_socks5_udp_header(base::ByteSpan datagram);

// The relay address of the reply, with an unspecified IP (0.0.0.0, ::)
// replaced by the IP of the control connection's peer when that is known:
// many servers answer with the wildcard address they bound the relay to. A
// name, a specified IP or an unknown peer leaves it unchanged.
Address fix_relay_address(const Address& relay,
                          const std::optional<boost::asio::ip::address>& peer_ip);

class Socks5UdpAssociation {
 public:
  Socks5UdpAssociation(relay::UdpLeafSocket socket, relay::LeafStream control)
      : socket_(std::move(socket)), control_(std::move(control)) {}
  Socks5UdpAssociation(Socks5UdpAssociation&&) noexcept = default;
  Socks5UdpAssociation& operator=(Socks5UdpAssociation&&) noexcept = default;

  // Sends one datagram for `target`, built in one buffer of exactly its size
  // and handed to the socket in one call. Returns the payload bytes sent: the
  // bytes the socket took less the header, 0 when it took fewer than the
  // header. Failures: Other, "socks5 udp send err:{}".
  boost::asio::awaitable<base::IoResult<std::size_t>> send_to(const Address& target,
                                                              base::ByteSpan payload);

  // Receives one datagram into `buf` and moves its payload to the start.
  // Failures (the datagram is gone; the association goes on): Other,
  // "socks5 udp recv  err:{}" (two blanks).
  boost::asio::awaitable<base::IoResult<UdpReceived>> recv_from(base::MutableByteSpan buf);

  relay::UdpLeafSocket& socket() { return socket_; }
  relay::LeafStream& control() { return control_; }

 private:
  relay::UdpLeafSocket socket_;
  relay::LeafStream control_;
};

// Opens an association with the SOCKS5 server at `server` (the address of
// the relay's leaf):
//   1. the control connection (connect_tcp_direct through the context);
//   2. a UDP socket bound to 0.0.0.0:0 with the context's socket options,
//      with path-MTU discovery off when `mtu` is set;
//   3. the handshake with UDP ASSOCIATE, naming that socket's local address;
//   4. the relay address of the reply (fix_relay_address), to which the
//      socket is connected: an IP directly, a name through the system
//      resolver, each of its addresses in turn until one connects.
// The socket is IPv4 only, so an IPv6 relay address cannot be connected.
// No time limit of its own. Every failure closes what was opened and comes
// back as Other, "socks5 udp associate err:{}" with the failure's text.
// On a tarwan leaf the control connection and the socket go through the
// leaf's tunnel: the socket is opened first (its drawn port goes into the
// request), and the relay address must be IPv4 (a name is resolved as the
// leaf's target is).
boost::asio::awaitable<base::IoResult<Socks5UdpAssociation>> socks5_udp_associate(
    const relay::LeafContext& context, const config::RelayConfig& relay,
    const std::optional<config::Socks5AuthSpec>& auth, const Address& server,
    std::optional<std::uint16_t> mtu);

}  // namespace tarnix::core::socks5
