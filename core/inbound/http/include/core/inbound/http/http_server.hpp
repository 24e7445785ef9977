// The HTTP proxy inbound: the listener of the HTTP port and the routine that
// serves one client connection, which the mixed SOCKS/HTTP port also uses
// for connections that open with an HTTP method.
//
// A connection speaks HTTP/1.0 or HTTP/1.1 with keep-alive; requests are
// served one after another, pipelined ones waiting their turn. Its socket
// sends without delay (TCP_NODELAY), so an answer's body never waits for
// the ACK of its head. Header names keep the letter case they arrived in,
// both ways; fields the proxy adds are written in title case
// ("Connection"). No time limit applies: an idle client keeps its
// connection as long as it likes. A CONNECT answered 200 turns the
// connection into a tunnel, which starts with any bytes the client sent
// right behind the request head.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>

#include "base/bytes.hpp"
#include "core/error/inbound_error.hpp"
#include "core/inbound/http/ready_connection_cache.hpp"
#include "core/proxy/inbound_context.hpp"
#include "core/relay/socket_options.hpp"
#include "core/relay/tcp_stream.hpp"

namespace tarnix::core::inbound::http {

// Pause of the accept loop after a failed accept.
inline constexpr std::chrono::seconds kAcceptErrorPause{1};

// Serves one client connection until it ends. `read_ahead` holds bytes the
// caller already read from the client (the mixed port's first byte); they
// are read before the socket. Success when the connection ended normally:
// the client closed it, a side asked to close after a response, or it became
// a tunnel. Otherwise HttpErr with the I/O or parse error; a request that
// failed in the middle of forwarding closes the connection without answer.
// A malformed request head is answered 400 (431 for an oversized one) before
// the connection closes.
boost::asio::awaitable<std::expected<void, InboundError>> serve_http_connection(
    relay::TcpStream client, boost::asio::ip::tcp::endpoint peer, proxy::InboundContext context,
    std::shared_ptr<ReadyConnectionCache> cache, base::Bytes read_ahead = {});

// What the HTTP port's task is built from.
struct HttpInbound {
  // Bound and listening (bind_tcp_listener).
  boost::asio::ip::tcp::acceptor listener;
  // Set on every accepted socket; a failure counts as an accept error.
  relay::TcpSocketOptions socket_options;
  proxy::InboundContext context;
};

// Accepts connections and serves each on a detached task of its own, all
// sharing one ReadyConnectionCache made here. Never ends on its own; abort
// its task to stop accepting (connections already accepted go on).
boost::asio::awaitable<void> http_accept_loop(HttpInbound inbound);

}  // namespace tarnix::core::inbound::http
