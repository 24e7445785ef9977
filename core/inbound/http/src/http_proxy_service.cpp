/*
 * Turns one parsed request head into either a response head whose upstream body is still unread,
 * or a connected stream for a tunnel. The target is resolved first, then the method picks the
 * branch; forwarding edits the caller's request in place before it goes upstream, and reshapes the
 * origin's head for the client. Nothing is written to the client here: the caller sends the answer
 * and pulls the body.
 */
#include "http_proxy_service.hpp"

#include "core/inbound/http/proxy_headers.hpp"
#include "core/inbound/http/request_target.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

bhttp::response_header<> empty_response(bhttp::status status) {
  bhttp::response_header<> head;
  head.version(11);
  head.result(status);
  return head;
}

ProxyAnswer answer(bhttp::status status) {
  return ProxyAnswer{empty_response(status), nullptr};
}

asio::awaitable<base::IoResult<ServiceAnswer>> connect_tunnel(const ServiceContext& context,
                                                              Address target) {
  auto outbound = context.inbound.outbound();
  if (!outbound) co_return answer(bhttp::status::internal_server_error);
  auto stream = co_await proxy::auto_proxy_connect(context.inbound.app, *outbound, target);
  if (!stream) co_return answer(bhttp::status::internal_server_error);
  co_return TunnelAnswer{std::move(*stream), std::move(*outbound), std::move(target)};
}

asio::awaitable<base::IoResult<ServiceAnswer>> forward(const ServiceContext& context,
                                                       bhttp::request_header<>& request,
                                                       const RequestTarget& target,
                                                       RequestBody body) {
  const unsigned version = request.version();
  // Read before the strip below, which removes the very fields this decision rests on; afterwards
  // an HTTP/1.1 request with "Connection: close" would look like one to keep.
  const bool keep = check_keep_alive(version, request, true);
  strip_hop_by_hop_headers(request);
  set_connection_header(version, request, keep);

  auto sent = co_await send_upstream_request(context.cache, context.inbound, request, target.uri,
                                             target.address, body);
  if (!sent) {
    // An Io failure still gets an answer, 500; another kind goes back as an error, on which the
    // caller drops the client without one.
    if (sent.error().kind == UpstreamError::Kind::Io)
      co_return answer(bhttp::status::internal_server_error);
    co_return std::unexpected(std::move(sent.error().error));
  }
  auto upstream = std::move(*sent);
  auto& head = upstream->head();
  // Both sides must agree, and the origin is judged by its own version before that is overwritten
  // below: an HTTP/1.0 origin without a connection field makes this false, so an HTTP/1.1 client
  // is sent "Connection: close".
  bool response_keep = keep && check_keep_alive(head.version(), head, false);
  // An HTTP/1.0 client cannot take chunks: a body of unknown length ends
  // with the connection.
  if (version < 11 && upstream->has_body() && !upstream->length_known()) response_keep = false;
  strip_hop_by_hop_headers(head);
  head.version(version);
  set_connection_header(version, head, response_keep);
  bhttp::response_header<> out = head;
  co_return ProxyAnswer{std::move(out), std::move(upstream)};
}

}  // namespace

bhttp::response_header<> bad_request_response() {
  return empty_response(bhttp::status::bad_request);
}

bhttp::response_header<> internal_error_response() {
  return empty_response(bhttp::status::internal_server_error);
}

asio::awaitable<base::IoResult<ServiceAnswer>> http_proxy_service(const ServiceContext& context,
                                                                  bhttp::request_header<>& request,
                                                                  RequestBody body) {
  // May rewrite an origin-form request into absolute form, so it has to run before the request is
  // forwarded.
  auto target = request_target(request);
  if (!target) co_return ProxyAnswer{bad_request_response(), nullptr};
  if (request.method() == bhttp::verb::connect)
    co_return co_await connect_tunnel(context, std::move(target->address));
  co_return co_await forward(context, request, *target, body);
}

}  // namespace tarnix::core::inbound::http
