// The client side of QUIC towards a proxy server: an OS UDP socket on the
// physical interface (not connected: the connection driving it checks every
// datagram's source) or a UDP socket through a tarwan tunnel, the MTU rule
// that turns a caller's MTU (or the tunnel's) into the largest UDP payload,
// and the transport settings every QUIC connection of the service runs with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "base/io_error.hpp"
#include "core/common/address.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/quic_udp_socket.hpp"
#include "core/relay/tarwan_udp_socket.hpp"
#include "core/relay/udp_socket.hpp"
#include "tls/quic/quic_tls_session.hpp"

namespace tarnix::core::relay {

// IP and UDP headers in front of a QUIC packet, and the smallest UDP payload
// QUIC must be able to send (RFC 9000 14.1).
inline constexpr std::uint16_t kIpv4UdpHeaders = 28;
inline constexpr std::uint16_t kIpv6UdpHeaders = 48;
inline constexpr std::uint16_t kQuicMinUdpPayload = 1200;
// Without an MTU: the path bound of path-MTU discovery.
inline constexpr std::uint16_t kDefaultMaxUdpPayload = 1452;
// The largest UDP payload over IPv4 (65535 less the headers).
inline constexpr std::uint16_t kMaxUdpPayloadCap = 65527;

struct QuicClientEndpoint {
  SocketAddress remote;
  QuicUdpSocket socket;
  // The largest UDP payload the caller's MTU (or the tunnel's) allows; unset
  // without an MTU.
  std::optional<std::uint16_t> max_udp_payload;
};

// The MTU rule: without an MTU, nothing (the default payload bound). With
// one, the IP and UDP headers of `remote`'s family (28 or 48 bytes) must
// leave room for 1200 bytes, else InvalidInput,
// "quic mtu {mtu} leaves no room for a 1200-byte QUIC packet to {remote}";
// the rest is the largest UDP payload.
base::IoResult<std::optional<std::uint16_t>> quic_endpoint_config(const SocketAddress& remote,
                                                                  std::optional<std::uint16_t> mtu);

// The transport settings of every QUIC connection: 60 s idle time-out (it
// bounds the handshake too), a keep-alive every 15 s, path-MTU discovery up
// to `max_udp_payload` (capped at 65527; 1452 without one), 100 streams each
// way, 1,250,000-byte stream windows and an unbounded connection window,
// CUBIC from a 333 ms first RTT, and DATAGRAM frames of up to 65535 bytes
// taken, with 1,250,000 bytes of them kept for the reader and 1,048,576
// bytes queued for the network.
tls::quic::QuicTransportSettings quic_transport_config(
    std::optional<std::uint16_t> max_udp_payload);

// Takes over `socket` (closed on failure): applies the MTU rule, then leaves
// path-MTU discovery to the kernel's default so QUIC's own probes are not
// refused locally (IPv4 level, and IPv6 too towards an IPv6 server).
base::IoResult<QuicClientEndpoint> quic_endpoint_on_udp(UdpSocket socket, SocketAddress remote,
                                                        std::optional<std::uint16_t> mtu);

// Through a tarwan tunnel the tunnel is the link: its MTU less the 28 bytes
// of IPv4 and UDP headers bounds the UDP payload in place of a caller's MTU,
// never above the tunnel's datagram limit (16356) nor below the 1200 bytes
// every QUIC packet may take (a smaller tunnel leaves those to the kernel to
// fragment inside the tunnel).
std::uint16_t quic_tarwan_max_udp_payload(std::uint32_t tunnel_mtu);

// Takes over a tunnel socket connected to the server (closed on failure):
// the server is its peer, the payload bound comes from the MTU of the
// tunnel's route to it. Errors: reading that MTU.
base::IoResult<QuicClientEndpoint> quic_endpoint_on_tarwan(TarwanUdpSocket socket);

// Resolves `server` through the context, binds a UDP socket of its family
// with the context's socket options (udp_socket_for) and makes the endpoint
// on it. Errors of each step are returned unchanged; nothing stays open.
boost::asio::awaitable<base::IoResult<QuicClientEndpoint>> open_quic_endpoint(
    const LeafContext& context, const Address& server, std::optional<std::uint16_t> mtu);

// The endpoint towards a relay's leaf: a plain address as open_quic_endpoint
// does; a tarwan leaf through its tunnel (connect_tarwan_udp, whose errors
// are returned unchanged: the login's, the tunnel's, an IPv6 or unresolvable
// target), with the tunnel's MTU rule and `mtu` unused.
boost::asio::awaitable<base::IoResult<QuicClientEndpoint>> open_quic_endpoint_on_leaf(
    const LeafContext& context, config::RelayLeaf leaf, std::optional<std::uint16_t> mtu);

}  // namespace tarnix::core::relay
