// The forwarding client: sends a proxied request to its origin over a ready
// connection of the listener's cache, or over a new one routed like any
// other connection (direct, through the active outbound, or refused), and
// hands back the response head with its body still on the connection.
//
// Requests and responses go out as handed over; only the body framing is
// the writer's (a chunked request body is sent chunked again). There is no
// retry: a failure on a reused connection is the request's failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <expected>
#include <memory>

#include "core/inbound/http/ready_connection_cache.hpp"
#include "core/inbound/http/request_target.hpp"
#include "core/proxy/inbound_context.hpp"
#include "message_io.hpp"

namespace tarnix::core::inbound::http {

struct UpstreamError {
  enum class Kind {
    Http,  // the exchange on a connection failed: nothing can be answered
    Io,    // no connection could be had: the client gets a 500
  };
  Kind kind;
  IoError error;
};

// The request body as the server reads it from the client.
struct RequestBody {
  BodySource* source = nullptr;  // null: no body
  bool length_known = false;     // framed by its Content-Length field
};

// A response head whose body is still being read from its connection. Once
// the body is complete, a connection that may carry another request goes
// back into the cache.
class UpstreamResponse final : public BodySource {
 public:
  UpstreamResponse(std::shared_ptr<ReadyConnectionCache> cache, UpstreamKey key,
                   UpstreamConnection connection, boost::beast::flat_buffer buffer,
                   std::unique_ptr<ResponseParser> parser, bool reusable);

  bhttp::response_header<>& head() { return head_; }
  // False for a response without body (HEAD, 1xx, 204, 304, a zero length).
  bool has_body() const { return !parser_->is_done(); }
  bool length_known() const { return parser_->content_length().has_value(); }

  boost::asio::awaitable<IoResult<std::size_t>> read(base::MutableByteSpan buf) override;
  // Requeues the connection when the response is complete and allowed it.
  boost::asio::awaitable<void> release();

 private:
  std::shared_ptr<ReadyConnectionCache> cache_;
  UpstreamKey key_;
  UpstreamConnection connection_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<ResponseParser> parser_;
  bhttp::response_header<> head_;
  bool reusable_;
};

boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>>
send_upstream_request(std::shared_ptr<ReadyConnectionCache> cache,
                      const proxy::InboundContext& context, bhttp::request_header<>& request,
                      const RequestUri& uri, const Address& target, RequestBody body);

// The TLS layer of an "https" origin over its routed stream.
boost::asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> start_upstream_tls(
    std::unique_ptr<ByteStream> stream, const Address& target);

}  // namespace tarnix::core::inbound::http
