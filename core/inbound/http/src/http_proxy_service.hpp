// One proxy request: a CONNECT becomes a tunnel to its target, any other
// method is forwarded to its origin and answered with the origin's response.
// Hop-by-hop fields are removed both ways, and each side gets the connection
// field that says whether its connection stays open.
//
// Failures the client can be told of are empty answers: 400 for a request
// without a usable target, 500 when no connection to the target could be
// had (no active outbound, a refused route, a failed connect). A failure in
// the middle of a forwarded exchange has no answer: the service fails and
// the client connection is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <variant>

#include "core/inbound/http/ready_connection_cache.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "core/proxy/inbound_context.hpp"
#include "upstream_client.hpp"

namespace tarnix::core::inbound::http {

struct ServiceContext {
  boost::asio::ip::tcp::endpoint peer;
  proxy::InboundContext inbound;
  std::shared_ptr<ReadyConnectionCache> cache;
};

// A response for the client; its body, when forwarded, is still on the
// upstream connection.
struct ProxyAnswer {
  bhttp::response_header<> head;
  std::unique_ptr<UpstreamResponse> upstream;
};

// A CONNECT whose target is connected: the client is answered 200 and its
// connection becomes a tunnel to `stream`.
struct TunnelAnswer {
  proxy::AutoProxyStream stream;
  ResolvedOutbound outbound;
  Address target;
};

using ServiceAnswer = std::variant<ProxyAnswer, TunnelAnswer>;

// Version HTTP/1.1, no fields, no body.
bhttp::response_header<> bad_request_response();
bhttp::response_header<> internal_error_response();

boost::asio::awaitable<base::IoResult<ServiceAnswer>> http_proxy_service(
    const ServiceContext& context, bhttp::request_header<>& request, RequestBody body);

}  // namespace tarnix::core::inbound::http
