/*
 * Sends a DNS query over TLS and reads the answer, preferring a connection kept from an earlier
 * query. Opening a stream checks name and configuration before any socket is made, then connects
 * TCP and runs the TLS handshake on it. An exchange takes a connection from the pool or opens one,
 * does a single framed round trip, and gives the connection back only if that succeeded. Pool
 * entries are tied to the event loop, so the loop is looked up once at the start.
 */
#include "dns_over_tls.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "core/dns/resolver_sockets.hpp"
#include "dns_over_tls_config.hpp"
#include "dns_over_tls_pool.hpp"
#include "tls/async/connector.hpp"

namespace tarnix::core::dns::detail {

namespace asio = boost::asio;

namespace {

struct TlsConnection final : IdleConnection {
  std::unique_ptr<tls::TlsClientStream> stream;
};

}  // namespace

asio::awaitable<asio::execution_context*> current_loop() {
  const auto executor = co_await asio::this_coro::executor;
  co_return &asio::query(executor, asio::execution::context);
}

asio::awaitable<std::expected<std::unique_ptr<tls::TlsClientStream>, DnsError>> open_secure_stream(
    const NameServerEntry& server, const ExchangeContext& context) {
  // No connection is ever made without a name to check the certificate by.
  if (!server.tls_server_name || server.tls_server_name->empty())
    co_return std::unexpected(missing_tls_name(server));
  auto name = tls::ServerName::parse(*server.tls_server_name);
  if (!name) co_return std::unexpected(invalid_tls_name(server));
  // Null when the context carries no secure configuration; a configuration that failed to build is
  // reported by the next check with its own reason.
  if (context.secure_config == nullptr)
    co_return std::unexpected(tls_setup_failed(server, "no tls client configuration"));
  const auto& config = context.secure_config->for_transport(server.transport);
  if (!config) co_return std::unexpected(tls_setup_failed(server, config.error()));

  const asio::ip::tcp::endpoint peer(server.ip, server.port);
  auto tcp =
      co_await resolver_tcp_connect(context.socket_options, peer, context.timeout, context.clock);
  if (!tcp) co_return std::unexpected(io_error(tcp.error()));
  // Named locals: g++ 12 destroys aggregate temporaries built inside a
  // co_await expression twice.
  tls::TlsConnector connector{*config, false};
  std::unique_ptr<base::ByteStream> transport = std::make_unique<relay::TcpStream>(std::move(*tcp));
  auto connected =
      co_await tls::tls_connect(std::move(connector), std::move(*name), std::move(transport));
  if (!connected) co_return std::unexpected(io_error(connected.error().error));
  co_return std::move(*connected);
}

asio::awaitable<std::expected<Message, DnsError>> tls_exchange(const NameServerEntry& server,
                                                               const Message& query,
                                                               const ExchangeContext& context) {
  auto wire = query.encode();
  if (!wire) co_return std::unexpected(unencodable(wire.error()));
  asio::execution_context* loop = co_await current_loop();
  // Every failed round destroys its connection, so retries use up the kept ones until a new one is
  // opened, and that round always returns.
  for (;;) {
    std::unique_ptr<TlsConnection> connection;
    if (context.pool != nullptr) {
      auto kept = context.pool->take(server, *loop);
      // The cast is unchecked. It relies on the pool matching the server entry, and on this
      // function giving back nothing but TlsConnection for the entries it serves.
      connection.reset(static_cast<TlsConnection*>(kept.release()));
    }
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = co_await open_secure_stream(server, context);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::make_unique<TlsConnection>();
      connection->stream = std::move(*opened);
    }
    auto response = co_await framed_round_trip(*connection->stream, *wire, query);
    if (response) {
      if (context.pool != nullptr) context.pool->give_back(server, *loop, std::move(connection));
      co_return response;
    }
    // Only an I/O error on a kept connection suggests that it had gone stale. Any other error is
    // returned as it is, since asking again would not be explained by the connection's age.
    if (!reused || response.error().kind != DnsErrorKind::Io) co_return response;
  }
}

}  // namespace tarnix::core::dns::detail
