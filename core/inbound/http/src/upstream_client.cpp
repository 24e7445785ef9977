#include "upstream_client.hpp"

#include <limits>

#include "core/inbound/http/proxy_headers.hpp"
#include "core/proxy/auto_proxy.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

std::unique_ptr<ResponseParser> new_response_parser(const bhttp::request_header<>& request) {
  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(kHeadLimit);
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // The answer to HEAD announces a body it does not carry.
  if (request.method() == bhttp::verb::head) parser->skip(true);
  return parser;
}

asio::awaitable<IoResult<UpstreamConnection>> connect_upstream(const proxy::InboundContext& context,
                                                               const std::string& scheme,
                                                               const Address& target) {
  if (scheme != "http" && scheme != "https")
    co_return std::unexpected(IoError::custom(IoKind::InvalidInput, "invalid scheme"));
  auto outbound = context.outbound();
  if (!outbound) co_return std::unexpected(IoError::other("no outbound"));
  auto routed = co_await proxy::auto_proxy_connect(context.app, *outbound, target);
  outbound.reset();
  if (!routed) co_return std::unexpected(routed.error());
  std::unique_ptr<ByteStream> stream = std::make_unique<proxy::AutoProxyStream>(std::move(*routed));
  if (scheme == "https") {
    auto secured = co_await start_upstream_tls(std::move(stream), target);
    if (!secured) co_return std::unexpected(secured.error());
    stream = std::move(*secured);
  }
  co_return UpstreamConnection{std::move(stream)};
}

asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>> exchange(
    std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key, UpstreamConnection connection,
    bhttp::request_header<>& request, RequestBody body) {
  const auto failed = [](IoError error) {
    return std::unexpected(UpstreamError{UpstreamError::Kind::Http, std::move(error)});
  };
  ByteStream& stream = *connection.stream;

  const auto head = serialize_head(request);
  auto sent = co_await write_all(stream, base::as_bytes(head));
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
      co_return failed(
          IoError::custom(IoKind::UnexpectedEof, "connection closed before message completed"));
    // Interim answers (100 Continue) are for the hop that sent the body.
    const auto status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  const auto& response = parser->get();
  bool reusable = response.version() >= 11;
  if (const auto d = keep_alive_from_values(response, "Connection")) reusable = *d;
  auto result =
      std::make_unique<UpstreamResponse>(std::move(cache), std::move(key), std::move(connection),
                                         std::move(buffer), std::move(parser), reusable);
  if (!result->has_body()) co_await result->release();
  co_return result;
}

}  // namespace

UpstreamResponse::UpstreamResponse(std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key,
                                   UpstreamConnection connection, boost::beast::flat_buffer buffer,
                                   std::unique_ptr<ResponseParser> parser, bool reusable)
    : cache_(std::move(cache)),
      key_(std::move(key)),
      connection_(std::move(connection)),
      buffer_(std::move(buffer)),
      parser_(std::move(parser)),
      head_(parser_->get().base()),
      reusable_(reusable) {}

asio::awaitable<IoResult<std::size_t>> UpstreamResponse::read(base::MutableByteSpan buf) {
  if (!connection_.stream) co_return 0;
  auto n = co_await read_body_some(*connection_.stream, buffer_, *parser_, buf);
  if (!n) {
    connection_.stream.reset();
    co_return n;
  }
  if (parser_->is_done()) co_await release();
  co_return n;
}

asio::awaitable<void> UpstreamResponse::release() {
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
    co_return co_await exchange(std::move(cache), std::move(key), std::move(*cached), request,
                                body);

  auto connection = co_await connect_upstream(context, key.scheme, target);
  if (!connection)
    co_return std::unexpected(UpstreamError{UpstreamError::Kind::Io, connection.error()});
  co_return co_await exchange(std::move(cache), std::move(key), std::move(*connection), request,
                              body);
}

asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> start_upstream_tls(
    std::unique_ptr<ByteStream> stream, const Address& target) {
  (void)stream;
  (void)target;
  co_return std::unexpected(IoError::other("https upstream is not available yet"));
}

}  // namespace tarnix::core::inbound::http
