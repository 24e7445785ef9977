#include "core/outbound/socks5/quic_udp.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/outbound/socks5/udp_associate.hpp"
#include "core/relay/quic_endpoint.hpp"
#include "core/relay/tls_layer.hpp"

namespace tarnix::core::socks5 {

namespace asio = boost::asio;

namespace {

base::IoError wrapped(std::string_view prefix, const base::IoError& error) {
  return base::IoError::other(fmt::format("{}{}", prefix, error.display()));
}

base::IoError opening_error(std::string_view step, std::string_view text) {
  return base::IoError::other(fmt::format("tls_socks5 quic {}: {}", step, text));
}

}  // namespace

base::IoResult<base::Bytes> quic_udp_datagram(const Address& target, base::ByteSpan payload,
                                              std::optional<std::size_t> max) {
  auto datagram = write_address_to_buf(0x00, target, payload);
  if (!datagram) return std::unexpected(base::IoError::other(datagram.error().display()));
  if (max && datagram->size() > *max)
    return std::unexpected(base::IoError::custom(
        base::IoKind::InvalidInput,
        fmt::format("tls_socks5 quic udp payload ({} bytes incl. SOCKS5 header) exceeds this "
                    "connection's max datagram size ({} bytes)",
                    datagram->size(), *max)));
  return std::move(*datagram);
}

base::IoResult<UdpReceived> unwrap_quic_udp_datagram(base::ByteSpan datagram,
                                                     base::MutableByteSpan buf) {
  auto header = read_socks5_udp_header(datagram);
  if (!header) return std::unexpected(std::move(header.error()));
  const base::ByteSpan payload = datagram.subspan(header->len);
  if (payload.size() > buf.size())
    return std::unexpected(base::IoError::custom(
        base::IoKind::InvalidInput,
        fmt::format(
            "tls_socks5 quic udp recv buffer too small: got {} bytes, buffer holds {} bytes",
            payload.size(), buf.size())));
  if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
  return UdpReceived{payload.size(), std::move(header->source)};
}

base::IoResult<std::size_t> Socks5QuicUdp::send_to(const Address& target, base::ByteSpan payload) {
  constexpr std::string_view kSendErr = "socks5 udp send err:";
  auto datagram = quic_udp_datagram(target, payload, connection_->max_datagram_size());
  if (!datagram) return std::unexpected(wrapped(kSendErr, datagram.error()));
  if (auto sent = connection_->send_datagram(std::move(*datagram)); !sent)
    return std::unexpected(base::IoError::other(
        fmt::format("{}tls_socks5 quic send_datagram: {}", kSendErr, sent.error().display())));
  return payload.size();
}

asio::awaitable<base::IoResult<UdpReceived>> Socks5QuicUdp::recv_from(base::MutableByteSpan buf) {
  constexpr std::string_view kRecvErr = "socks5 udp recv  err:";
  auto datagram = co_await connection_->read_datagram();
  if (!datagram)
    co_return std::unexpected(base::IoError::other(
        fmt::format("{}tls_socks5 quic read_datagram: {}", kRecvErr, datagram.error().display())));
  auto received = unwrap_quic_udp_datagram(*datagram, buf);
  if (!received) co_return std::unexpected(wrapped(kRecvErr, received.error()));
  co_return std::move(*received);
}

asio::awaitable<base::IoResult<Socks5QuicUdp>> socks5_quic_udp(
    const relay::LeafContext& context, config::RelayLeaf server, const std::string& sni,
    std::optional<std::uint16_t> mtu, std::optional<tls::quic::QuicTransportSettings> transport) {
  auto config = relay::build_tls_client_config({std::string(kQuicUdpAlpn)}, false);
  if (!config) co_return std::unexpected(opening_error("client config", config.error().display()));
  if (auto suite = tls::quic::quic_initial_suite(**config); !suite)
    co_return std::unexpected(opening_error("client config", suite.error()));

  auto endpoint = co_await relay::open_quic_endpoint_on_leaf(context, server, mtu);
  if (!endpoint)
    co_return std::unexpected(opening_error("endpoint bind", endpoint.error().display()));
  const auto max_udp_payload = endpoint->max_udp_payload;

  auto name = relay::relay_server_name(sni);
  if (!name) co_return std::unexpected(opening_error("connect", name.error().display()));
  auto executor = co_await asio::this_coro::executor;
  auto connection = relay::QuicConnection::start(
      executor, std::move(*endpoint), std::move(*config), std::move(*name),
      transport.value_or(relay::quic_transport_config(max_udp_payload)));
  if (!connection)
    co_return std::unexpected(opening_error("connect", connection.error().display()));

  if (auto done = co_await (*connection)->handshake(); !done)
    co_return std::unexpected(opening_error("handshake failed", done.error().display()));
  co_return Socks5QuicUdp(std::move(*connection));
}

}  // namespace tarnix::core::socks5
