#include "upstream_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "core/inbound/http/proxy_headers.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "upstream_h2.hpp"
#include "upstream_tls.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

// A response on an HTTP/1 connection. Once its body is complete, a
// connection that may carry another request goes back into the cache.
class Http1Response final : public UpstreamResponse {
 public:
  Http1Response(std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key,
                UpstreamConnection connection, boost::beast::flat_buffer buffer,
                std::unique_ptr<ResponseParser> parser, bool reusable);

  bool has_body() const override { return !parser_->is_done(); }
  bool length_known() const override { return parser_->content_length().has_value(); }

  asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf) override;
  // Requeues the connection when the response is complete and allowed it.
  asio::awaitable<void> release();

 private:
  std::shared_ptr<ReadyConnectionCache> cache_;
  UpstreamKey key_;
  UpstreamConnection connection_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<ResponseParser> parser_;
  bool reusable_;
};

std::unique_ptr<ResponseParser> new_response_parser(const bhttp::request_header<>& request) {
  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(kHeadLimit);
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // The answer to HEAD announces a body it does not carry.
  if (request.method() == bhttp::verb::head) parser->skip(true);
  return parser;
}

asio::awaitable<base::IoResult<UpstreamConnection>> connect_upstream(
    const proxy::InboundContext& context, const std::string& scheme, const Address& target) {
  if (scheme != "http" && scheme != "https")
    co_return std::unexpected(base::IoError::custom(base::IoKind::InvalidInput, "invalid scheme"));
  auto outbound = context.outbound();
  if (!outbound) co_return std::unexpected(base::IoError::other("no outbound"));
  auto routed = co_await proxy::auto_proxy_connect(context.app, *outbound, target);
  outbound.reset();
  if (!routed) co_return std::unexpected(routed.error());
  std::unique_ptr<base::ByteStream> stream =
      std::make_unique<proxy::AutoProxyStream>(std::move(*routed));
  if (scheme == "http") co_return UpstreamConnection{std::move(stream), nullptr};

  auto secured = co_await start_upstream_tls(std::move(stream), target);
  if (!secured) co_return std::unexpected(secured.error());
  if (!secured->h2) co_return UpstreamConnection{std::move(secured->stream), nullptr};
  const auto ex = co_await asio::this_coro::executor;
  auto sender = start_http2_connection(std::move(secured->stream), context, ex);
  if (!sender) co_return std::unexpected(sender.error());
  co_return UpstreamConnection{nullptr, std::move(*sender)};
}

// A request on an HTTP/2 connection. The connection goes back into the
// cache as soon as the response head is in, while the body may still be
// arriving: other requests can share it meanwhile.
asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>> exchange_h2(
    std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key, UpstreamConnection connection,
    const bhttp::request_header<>& request, const RequestUri& uri, RequestBody body) {
  auto response = co_await connection.h2->send(request, uri, body);
  if (!response)
    co_return std::unexpected(
        UpstreamError{UpstreamError::Kind::Http, std::move(response.error())});
  if (!connection.closed()) co_await cache->put(key, std::move(connection));
  co_return std::move(*response);
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>> exchange(
    std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key, UpstreamConnection connection,
    bhttp::request_header<>& request, RequestBody body) {
  const auto failed = [](base::IoError error) {
    return std::unexpected(UpstreamError{UpstreamError::Kind::Http, std::move(error)});
  };
  base::ByteStream& stream = *connection.stream;

  const auto head = serialize_head(request);
  auto sent = co_await base::write_all(stream, base::as_bytes(head));
  if (sent && body.source) sent = co_await write_body(stream, *body.source, !body.length_known);
  if (sent && !body.source) sent = co_await stream.flush();
  if (!sent) co_return failed(sent.error());

  boost::beast::flat_buffer buffer;
  std::unique_ptr<ResponseParser> parser;
  while (true) {
    parser = new_response_parser(request);
    auto got = co_await read_head(stream, buffer, *parser);
    if (!got) co_return failed(got.error());
    if (!*got)
      co_return failed(base::IoError::custom(base::IoKind::UnexpectedEof,
                                             "connection closed before message completed"));
    // Interim answers (100 Continue) are for the hop that sent the body.
    const auto status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  // A request that told the server the connection ends (its own "close", or
  // HTTP/1.0 without keep-alive) leaves nothing to reuse, whatever the
  // response says: servers close after answering it without always saying
  // so, and a client that sent "close" sends no further request.
  const auto& response = parser->get();
  bool response_keep = response.version() >= 11;
  if (const auto d = keep_alive_from_values(response, "Connection")) response_keep = *d;
  const bool reusable = check_keep_alive(request.version(), request, false) && response_keep;
  auto result =
      std::make_unique<Http1Response>(std::move(cache), std::move(key), std::move(connection),
                                      std::move(buffer), std::move(parser), reusable);
  if (!result->has_body()) co_await result->release();
  std::unique_ptr<UpstreamResponse> out = std::move(result);
  co_return std::move(out);
}

Http1Response::Http1Response(std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key,
                             UpstreamConnection connection, boost::beast::flat_buffer buffer,
                             std::unique_ptr<ResponseParser> parser, bool reusable)
    : cache_(std::move(cache)),
      key_(std::move(key)),
      connection_(std::move(connection)),
      buffer_(std::move(buffer)),
      parser_(std::move(parser)),
      reusable_(reusable) {
  head_ = parser_->get().base();
}

asio::awaitable<base::IoResult<std::size_t>> Http1Response::read(base::MutableByteSpan buf) {
  if (!connection_.stream) co_return 0;
  auto n = co_await read_body_some(*connection_.stream, buffer_, *parser_, buf);
  if (!n) {
    connection_.stream.reset();
    co_return n;
  }
  if (parser_->is_done()) co_await release();
  co_return n;
}

asio::awaitable<void> Http1Response::release() {
  if (!connection_.stream) co_return;
  // A body that ran to the end of the stream, a status that switched
  // protocols, or bytes beyond the response leave the connection unusable.
  const bool clean = parser_->is_done() && !parser_->need_eof() && buffer_.size() == 0 &&
                     parser_->get().result_int() != 101;
  if (reusable_ && clean) {
    co_await cache_->put(key_, std::move(connection_));
  }
  connection_.stream.reset();
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>> exchange_any(
    std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key, UpstreamConnection connection,
    bhttp::request_header<>& request, const RequestUri& uri, RequestBody body) {
  if (connection.h2)
    co_return co_await exchange_h2(std::move(cache), std::move(key), std::move(connection), request,
                                   uri, body);
  co_return co_await exchange(std::move(cache), std::move(key), std::move(connection), request,
                              body);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>>
send_upstream_request(std::shared_ptr<ReadyConnectionCache> cache,
                      const proxy::InboundContext& context, bhttp::request_header<>& request,
                      const RequestUri& uri, const Address& target, RequestBody body) {
  UpstreamKey key{uri.scheme.value_or("http"), target};
  // The request goes straight to the origin, so its target is the origin
  // form (RFC 9112 section 3.2.1): the absolute form a proxy receives is
  // misread as a path by origins that do not expect it.
  request.target(uri.path_and_query.empty() ? "/" : uri.path_and_query);
  // The incoming chunked framing was removed with the hop-by-hop fields.
  if (body.source && !body.length_known) request.set(bhttp::field::transfer_encoding, "chunked");

  auto cached = co_await cache->take(key);
  if (cached)
    co_return co_await exchange_any(std::move(cache), std::move(key), std::move(*cached), request,
                                    uri, body);

  auto connection = co_await connect_upstream(context, key.scheme, target);
  if (!connection)
    co_return std::unexpected(UpstreamError{UpstreamError::Kind::Io, connection.error()});
  co_return co_await exchange_any(std::move(cache), std::move(key), std::move(*connection), request,
                                  uri, body);
}

}  // namespace tarnix::core::inbound::http
