/*
 * Sends a query as an HTTP/2 POST and turns the response body back into a message. A connection
 * comes from the pool if one is kept for this server and event loop, otherwise a new one is
 * opened. After a response the connection goes back to the pool before status and body are judged,
 * so a bad answer does not cost the connection.
 */
#include "dns_over_https.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dns_over_https_session.hpp"
#include "dns_over_tls.hpp"
#include "dns_over_tls_pool.hpp"

namespace tarnix::core::dns::detail {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kHttpsPort = 443;
constexpr unsigned kHttpOk = 200;

// The TLS server name, with the port when it is not the default one; an
// IPv6 address in brackets.
std::string authority_of(const NameServerEntry& server) {
  // tls_server_name must be set here. A colon in it marks an IPv6 address: "2001:db8::1" on port
  // 8443 becomes "[2001:db8::1]:8443", while "dns.example" on 443 stays bare.
  const std::string& name = *server.tls_server_name;
  std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  if (server.port == kHttpsPort) return host;
  return fmt::format("{}:{}", host, server.port);
}

std::vector<std::pair<std::string, std::string>> request_headers(const NameServerEntry& server,
                                                                 std::size_t body_size) {
  return {
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", authority_of(server)},
      {":path", kDohPath},
      {"accept", kDohContentType},
      {"content-type", kDohContentType},
      {"content-length", std::to_string(body_size)},
  };
}

}  // namespace

asio::awaitable<std::expected<Message, DnsError>> https_exchange(const NameServerEntry& server,
                                                                 const Message& query,
                                                                 const ExchangeContext& context) {
  // ID 0, as RFC 8484 asks: the HTTP/2 stream, not the ID, pairs the answer
  // with its query.
  Message request = query;
  // Only the copy changes. The returned message carries ID 0 as well, so a caller that needs the
  // original ID must restore it.
  request.set_id(0);
  auto wire = request.encode();
  if (!wire) co_return std::unexpected(unencodable(wire.error()));
  const Question question = *query.first_question();
  asio::execution_context* loop = co_await current_loop();
  for (;;) {
    std::unique_ptr<Http2Connection> connection;
    if (context.pool != nullptr) {
      auto kept = context.pool->take(server, *loop);
      // The cast relies on the pool holding nothing but Http2Connection objects under an Https
      // server.
      connection.reset(static_cast<Http2Connection*>(kept.release()));
    }
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = co_await open_secure_stream(server, context);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = Http2Connection::open(std::move(*opened));
      if (!connection) co_return std::unexpected(http_failure(server, "cannot start http/2"));
    }
    auto headers = request_headers(server, wire->size());
    // Each pass hands over its own headers and body, because a retry needs wire intact.
    base::Bytes body = *wire;
    auto response = co_await connection->request(std::move(headers), std::move(body));
    if (!response) {
      // A kept connection may have died while idle, so its retryable failure leads to another
      // pass. Each such pass uses up one kept connection, and a failure on a new one is final,
      // which ends the loop.
      if (reused && response.error().retryable) continue;
      co_return std::unexpected(http_failure(server, response.error().text));
    }
    if (context.pool != nullptr && connection->reusable())
      context.pool->give_back(server, *loop, std::move(connection));

    if (response->status != kHttpOk)
      co_return std::unexpected(http_status(server, response->status));
    auto message = Message::decode(response->body);
    if (!message) co_return std::unexpected(bad_response(message.error()));
    if (!answers_query(*message, 0, question))
      co_return std::unexpected(mismatched_response(question));
    co_return std::move(*message);
  }
}

}  // namespace tarnix::core::dns::detail
