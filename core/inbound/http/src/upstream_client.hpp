// The forwarding client: sends a proxied request to its origin over a ready
// connection of the listener's cache, or over a new one routed like any
// other connection (direct, through the active outbound, or refused), and
// hands back the response head with its body still on the connection.
//
// "https" origins get TLS; the origin's choice of ALPN "h2" makes the
// connection HTTP/2, else it is HTTP/1.1. Requests and responses go out as
// handed over; only the framing is the writer's (a chunked request body is
// sent chunked again on HTTP/1, as DATA frames on HTTP/2). There is no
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
  base::IoError error;
};

// The request body as the server reads it from the client.
struct RequestBody {
  BodySource* source = nullptr;  // null: no body
  bool length_known = false;     // framed by its Content-Length field
};

// A response head whose body is still being read from its connection (an
// HTTP/1 connection, or one stream of an HTTP/2 connection). Reading the
// body to its end, or dropping the response, finishes the exchange.
class UpstreamResponse : public BodySource {
 public:
  bhttp::response_header<>& head() { return head_; }
  // False for a response without body (HEAD, 1xx, 204, 304, a zero length).
  virtual bool has_body() const = 0;
  // The body's length is announced (Content-Length).
  virtual bool length_known() const = 0;

 protected:
  bhttp::response_header<> head_;
};

boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamResponse>, UpstreamError>>
send_upstream_request(std::shared_ptr<ReadyConnectionCache> cache,
                      const proxy::InboundContext& context, bhttp::request_header<>& request,
                      const RequestUri& uri, const Address& target, RequestBody body);

}  // namespace tarnix::core::inbound::http
