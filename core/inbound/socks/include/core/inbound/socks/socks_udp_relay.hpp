// The SOCKS5 UDP relay of the mixed port: one UDP socket, bound beside the
// TCP listener, that serves the datagrams of every SOCKS5 client at once
// (RFC 1928 section 7):
//
//   +-----+------+------+----------+----------+----------+
//   | RSV | FRAG | ATYP | DST.ADDR | DST.PORT |   DATA   |
//   +-----+------+------+----------+----------+----------+
//   |  2  |  1   |  1   | Variable |    2     | Variable |
//
// Each client socket address gets its own UDP association, which routes
// every datagram on its own and writes the replies back through this
// socket. Associations are kept in a least-recently-used cache with a
// time-to-live; they are not tied to the client's UDP ASSOCIATE connection
// (a client that never sent one is served too, and one whose TCP connection
// closed keeps its association while traffic keeps it fresh). Traffic either
// way refreshes an association: the client's datagrams by their lookup, the
// replies by the association's keep-alive.
//
// Nothing is logged or answered: a datagram that does not parse, a fragment
// (FRAG other than 0: no reassembly), and a datagram for an association whose
// queue is full are dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/common/address.hpp"
#include "core/proxy/inbound_context.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound::socks {

inline constexpr std::chrono::seconds kUdpAssociationTtl{300};
inline constexpr std::size_t kUdpAssociationCapacity = 512;
inline constexpr std::chrono::seconds kUdpReceiveErrorPause{1};

struct SocksUdpServer {
  // Bound to the inbound's listen address; shared with the associations,
  // which send their replies on it.
  std::shared_ptr<relay::UdpSocket> socket;
  // The routing context, the active outbound and the clock of the cache.
  proxy::InboundContext context;
  // Unset: no limit.
  std::optional<std::size_t> capacity;
  // Unset: kUdpAssociationTtl.
  std::optional<base::Clock::duration> ttl;
};

// Serves the socket until cancelled; ending it ends every association.
boost::asio::awaitable<void> socks_udp_relay_task(SocksUdpServer server);

// Sends `payload` to `client` as one datagram with the SOCKS5 UDP header
// naming `source` (an IPv4-mapped IPv6 source is written as IPv4). Fails when
// the source cannot be written (a name over 255 bytes) or the send fails.
boost::asio::awaitable<base::IoResult<void>> send_socks5_udp_reply(relay::UdpSocket& socket,
                                                                   const SocketAddress& client,
                                                                   const Address& source,
                                                                   base::ByteSpan payload);

}  // namespace tarnix::core::inbound::socks
