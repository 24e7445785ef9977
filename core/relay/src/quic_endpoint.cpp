/*
 * Prepares what a QUIC client connection starts from: a UDP socket, the peer's address and the
 * largest UDP payload. A direct leaf gets a plain socket to the resolved address, with a limit
 * taken from the optional configured MTU. A tunnel leaf gets a connected tunnel socket, with a
 * limit taken from the route's MTU, and the configured one plays no part. Both paths end in a
 * QuicClientEndpoint that owns the socket.
 */
#include "core/relay/quic_endpoint.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/relay/tarwan_connect.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

base::IoResult<std::optional<std::uint16_t>> quic_endpoint_config(
    const SocketAddress& remote, std::optional<std::uint16_t> mtu) {
  // No configured MTU is not an error: the empty limit makes quic_transport_config use its
  // default.
  if (!mtu) return std::nullopt;
  const std::uint16_t headers = remote.ip.is_v6() ? kIpv6UdpHeaders : kIpv4UdpHeaders;
  // The first test keeps the subtraction from going below zero. An MTU that leaves exactly
  // kQuicMinUdpPayload is accepted.
  if (*mtu < headers || *mtu - headers < kQuicMinUdpPayload)
    return std::unexpected(base::IoError::custom(
        base::IoKind::InvalidInput,
        fmt::format("quic mtu {} leaves no room for a 1200-byte QUIC packet to {}", *mtu,
                    Address(remote).to_string())));
  return static_cast<std::uint16_t>(*mtu - headers);
}

tls::quic::QuicTransportSettings quic_transport_config(
    std::optional<std::uint16_t> max_udp_payload) {
  using namespace std::chrono_literals;
  tls::quic::QuicTransportSettings settings;
  settings.idle_timeout = 60'000ms;
  settings.keep_alive = 15s;
  // A quarter of the idle timeout, so a quiet connection has several chances to show life before
  // it runs out.
  settings.initial_rtt = 333ms;
  // A given limit is only capped from above here; quic_endpoint_config and
  // quic_tarwan_max_udp_payload already keep it at or above the QUIC minimum.
  settings.max_udp_payload =
      max_udp_payload ? std::min(*max_udp_payload, kMaxUdpPayloadCap) : kDefaultMaxUdpPayload;
  settings.max_streams_bidi = 100;
  settings.max_streams_uni = 100;
  settings.stream_receive_window = 1'250'000;
  // The largest value a QUIC variable-length integer can carry, so in practice the stream windows
  // do the limiting.
  settings.connection_receive_window = (std::uint64_t{1} << 62) - 1;
  settings.max_datagram_frame_size = 65535;
  settings.datagram_receive_buffer = 1'250'000;
  settings.datagram_send_buffer = 1'048'576;
  return settings;
}

base::IoResult<QuicClientEndpoint> quic_endpoint_on_udp(UdpSocket socket, SocketAddress remote,
                                                        std::optional<std::uint16_t> mtu) {
  auto max_udp_payload = quic_endpoint_config(remote, mtu);
  if (!max_udp_payload) return std::unexpected(std::move(max_udp_payload.error()));
  const int fd = socket.socket().native_handle();
  if (auto set = set_mtu_discover(remote.ip.is_v6(), fd, kMtuDiscoverNotSet); !set)
    return std::unexpected(std::move(set.error()));
  return QuicClientEndpoint{std::move(remote), QuicUdpSocket(std::move(socket)), *max_udp_payload};
}

// Unlike quic_endpoint_config, this raises a small MTU's payload to the minimum instead of
// refusing it. Clamping happens in 32 bits, before the narrowing, so a huge MTU cannot wrap
// around.
std::uint16_t quic_tarwan_max_udp_payload(std::uint32_t tunnel_mtu) {
  const std::uint32_t payload = tunnel_mtu > kIpv4UdpHeaders ? tunnel_mtu - kIpv4UdpHeaders : 0;
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(
      payload, kQuicMinUdpPayload, static_cast<std::uint32_t>(kTarwanDatagramLimit)));
}

base::IoResult<QuicClientEndpoint> quic_endpoint_on_tarwan(TarwanUdpSocket socket) {
  // The route's MTU towards the connected peer: the tunnel device's.
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  // The kernel answers IP_MTU only for a connected socket.
  if (::getsockopt(socket.socket().socket().native_handle(), IPPROTO_IP, IP_MTU, &mtu, &len) != 0)
    return std::unexpected(base::IoError(std::error_code(errno, std::system_category())));
  // The peer is read before the socket moves into the endpoint.
  const SocketAddress remote{socket.peer().address(), socket.peer().port()};
  const std::uint16_t payload = quic_tarwan_max_udp_payload(static_cast<std::uint32_t>(mtu));
  return QuicClientEndpoint{remote, QuicUdpSocket(std::move(socket)), payload};
}

asio::awaitable<base::IoResult<QuicClientEndpoint>> open_quic_endpoint(
    const LeafContext& context, const Address& server, std::optional<std::uint16_t> mtu) {
  auto remote = co_await resolve_target(context, server);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  // The socket's family follows the resolved IP, so the lookup has to come first.
  auto socket = co_await udp_socket_for(family_of(remote->ip), context.socket_options);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return quic_endpoint_on_udp(std::move(*socket), std::move(*remote), mtu);
}

asio::awaitable<base::IoResult<QuicClientEndpoint>> open_quic_endpoint_on_leaf(
    const LeafContext& context, config::RelayLeaf leaf, std::optional<std::uint16_t> mtu) {
  const auto* tarwan = std::get_if<const config::TarwanLeaf*>(&leaf);
  if (!tarwan) co_return co_await open_quic_endpoint(context, *std::get<const Address*>(leaf), mtu);
  auto socket = co_await connect_tarwan_udp(**tarwan, context);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return quic_endpoint_on_tarwan(std::move(*socket));
}

}  // namespace tarnix::core::relay
