// The TCP flows of the adapter. The packet engine bends every TCP flow of the
// machine towards the inner listener: a flow arrives there as an ordinary
// connection whose peer is its translation address, and the session table
// remembers where the application wanted to go under that address.
//
// The accept loop looks each connection's peer up in the table: an unknown
// peer is closed at once, a known one gets a detached connection task, which
// turns a fake-IP destination back into its name, connects to the target
// through the routing dispatcher and copies both ways, as a SOCKS CONNECT
// does. An IPv4-mapped IPv6 destination counts as the IPv4 address it
// carries. Failures reach the application only as a closed connection;
// nothing is logged. An accept error pauses the loop for a second.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>

#include "base/clock.hpp"
#include "core/error/inbound_error.hpp"
#include "core/inbound/tun/tun_session_table.hpp"
#include "core/proxy/inbound_context.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::inbound::tun {

inline constexpr std::chrono::seconds kTunAcceptErrorPause{1};

using TunConnectionResult = std::expected<void, InboundError>;

// The inner listener as the set-up binds it (bind_tcp_listener), with the
// options every accepted socket gets.
struct TunInnerListener {
  boost::asio::ip::tcp::acceptor listener;
  relay::TcpSocketOptions socket_options;
  base::Clock::duration accept_error_pause = kTunAcceptErrorPause;
};

// Accepts until cancelled. Connection tasks join `context.connections` (run
// detached when it is empty) and take their own copy of the active outbound.
boost::asio::awaitable<void> tun_tcp_accept_loop(TunInnerListener listener, TunSessionsRef sessions,
                                                 proxy::InboundContext context);

// One accepted connection from `peer` (its translation address) for
// `destination`. Errors: NoFocusOutBound when no outbound is active, Io with
// the connect's or the copy's error; the connection is closed in every case.
boost::asio::awaitable<TunConnectionResult> tun_tcp_connection_task(
    boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint peer,
    boost::asio::ip::tcp::endpoint destination, proxy::InboundContext context);

}  // namespace tarnix::core::inbound::tun
