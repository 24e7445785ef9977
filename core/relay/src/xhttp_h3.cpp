/*
 * Opens xhttp sessions over HTTP/3 on QUIC connections shared through a pool.
 * connect_pooled_xhttp_h3 hands pooled_h3_connection to pooled_session_connections as the way to
 * get a connection: it takes one from the pool, or opens a UDP endpoint and lets connect_xhttp_h3
 * run the QUIC handshake and start the HTTP/3 client. Settings for the two directions are then
 * built, and the session is opened on the connections' handles.
 */
#include "core/relay/xhttp_h3.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/relay/quic_connection.hpp"
#include "core/relay/tls_layer.hpp"
#include "core/relay/xhttp/xhttp_open.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// Owns the QUIC connection on behalf of the HTTP/3 client, so the connection lives as long as the
// client keeps its carrier. Work on the TLS session is passed through the connection's own
// with_session, never done on a session pointer held here.
class QuicConnectionCarrier final : public xhttp::QuicCarrier {
 public:
  explicit QuicConnectionCarrier(std::unique_ptr<QuicConnection> connection)
      : connection_(std::move(connection)) {}
  void with_session(const std::function<void(tls::quic::QuicTlsSession&)>& step) override {
    connection_->with_session(step);
  }

 private:
  std::unique_ptr<QuicConnection> connection_;
};

base::IoError h3_connect_error(std::string_view step, std::string_view why) {
  return base::IoError::other(fmt::format("xhttp h3 {}: {}", step, why));
}

// The udp leaf of an HTTP/3 tls layer; a tarwan leaf has no QUIC endpoint
// here yet.
base::IoResult<const config::UdpRecord*> h3_udp_leaf(const config::XhttpInner& inner) {
  // An inner layer that is not TLS leaves both pointers null, so either mismatch ends in the one
  // error below. The returned pointer points into the given config and must not outlive it.
  const auto* tls = std::get_if<config::XhttpTls>(&inner);
  const auto* udp = tls ? std::get_if<config::UdpRecord>(&tls->inner) : nullptr;
  if (!udp)
    return std::unexpected(base::IoError::custom(
        base::IoKind::Unsupported, "xhttp h3 runs over a udp leaf only (not tcp or tarwan)"));
  return udp;
}

// A pooled connection for one session: acquired, or opened and inserted.
asio::awaitable<base::IoResult<PooledH3Connection>> pooled_h3_connection(
    XhttpH3Pool& pool, const config::XhttpInner& inner, const RelayConnectOptions& options) {
  // An acquired connection is already counted as used by this session, so it is returned as it is.
  if (auto acquired = co_await pool.acquire()) co_return std::move(*acquired);
  auto udp = h3_udp_leaf(inner);
  if (!udp) co_return std::unexpected(std::move(udp.error()));
  // Cannot throw: h3_udp_leaf has succeeded, which it does only for a TLS layer.
  const auto& tls = std::get<config::XhttpTls>(inner);
  auto endpoint = co_await open_quic_endpoint(*options.context, (*udp)->addr, (*udp)->mtu);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto connection = co_await connect_xhttp_h3(std::move(*endpoint), tls.sni, tls.use_client_cert);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const asio::ip::tcp::endpoint local(connection->local_addr.ip, connection->local_addr.port);
  // A QUIC connection has no TCP_NODELAY to report, so the field holds an error as its answer and
  // whoever asks for it gets that.
  SocketInfo info{local, std::unexpected(base::IoError::custom(
                             base::IoKind::Unsupported, "no nodelay info for a quic connection"))};
  // The pool entry shares the connection's own closed flag, so no keepalive task is started here
  // to set one, as the HTTP/2 path may do.
  auto [pooled, closed] =
      co_await pool.insert(connection->sender, std::move(info), connection->closed);
  co_return std::move(pooled);
}

}  // namespace

asio::awaitable<base::IoResult<XhttpH3Connection>> connect_xhttp_h3(QuicClientEndpoint endpoint,
                                                                    std::string_view sni,
                                                                    bool use_client_cert) {
  auto config = build_tls_client_config({"h3"}, use_client_cert);
  if (!config) co_return std::unexpected(base::IoError::other(config.error().display()));
  // QUIC protects its first packets before any cipher is negotiated, so a config without a suite
  // for them is refused before the connection starts.
  if (!tls::quic::quic_initial_suite(**config))
    co_return std::unexpected(
        h3_connect_error("quic client config", "no initial cipher suite found"));
  // Read now because the endpoint, socket included, is moved into the connection below; the
  // payload limit is copied out for the same reason.
  auto local = endpoint.socket.local_address();
  if (!local)
    co_return std::unexpected(h3_connect_error("quic local addr", local.error().display()));
  auto name = relay_server_name(sni);
  if (!name) co_return std::unexpected(h3_connect_error("quic connect", name.error().display()));
  const auto ex = co_await asio::this_coro::executor;
  const auto max_udp_payload = endpoint.max_udp_payload;
  auto quic = QuicConnection::start(ex, std::move(endpoint), std::move(*config), std::move(*name),
                                    quic_transport_config(max_udp_payload));
  if (!quic) co_return std::unexpected(h3_connect_error("quic connect", quic.error().display()));
  if (auto done = co_await (*quic)->handshake(); !done)
    co_return std::unexpected(h3_connect_error("quic handshake failed", done.error().display()));
  // The HTTP/3 client starts only on a finished handshake, and takes the connection over through
  // the carrier.
  auto sender = xhttp::start_h3_client(std::make_unique<QuicConnectionCarrier>(std::move(*quic)));
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  // Fetched before the sender is moved into the result.
  auto closed = sender->closed();
  co_return XhttpH3Connection{SocketAddress{local->address(), local->port()}, std::move(*sender),
                              std::move(closed)};
}

asio::awaitable<base::IoResult<PooledXhttpSession>> connect_pooled_xhttp_h3(
    XhttpH3PoolRegistry& registry, const config::XhttpRelay& relay,
    const RelayConnectOptions& options, std::uint64_t pool_key) {
  auto connections =
      co_await pooled_session_connections(registry, relay, options, pool_key, pooled_h3_connection);
  if (!connections) co_return std::unexpected(std::move(connections.error()));
  const xhttp::XhttpSettings settings = xhttp::build_xhttp_settings(relay);
  // Without a separate download config both directions use the same settings.
  const xhttp::XhttpSettings down_settings =
      relay.download ? xhttp::build_xhttp_settings(relay, *relay.download) : settings;
  // up_guard must hold a value here, as it is dereferenced; down_guard may be empty and is passed
  // on as it is.
  auto session = co_await xhttp::open_xhttp_h3(
      connections->main.handle, connections->down_handle(), settings, down_settings,
      connections->main.requests, options.context->clock, std::move(*connections->up_guard),
      std::move(connections->down_guard));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return PooledXhttpSession{
      RelayStream(std::make_unique<xhttp::XhttpStream>(std::move(*session))),
      std::move(connections->main.info)};
}

}  // namespace tarnix::core::relay
