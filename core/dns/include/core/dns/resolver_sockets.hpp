// The two ways the resolvers open sockets towards their name servers. Both go
// through the relay layer with the core's SocketOptions, so DNS traffic is
// pinned to the physical interface like every other direct connection and
// never loops back into the core's own TUN adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/relay/socket_options.hpp"
#include "core/relay/tcp_stream.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::dns {

// A TCP connection to `server` with the options' interface pin and Fast Open
// setting, raced against now + timeout on `clock` (a time-out too large to
// add means no deadline). A connect error is returned unchanged; the deadline
// passing first gives kind TimedOut, "dns tcp connect to <server> timed out".
boost::asio::awaitable<base::IoResult<relay::TcpStream>> resolver_tcp_connect(
    const relay::SocketOptions& options, boost::asio::ip::tcp::endpoint server,
    base::Clock::duration timeout, base::Clock& clock);

// A UDP socket bound to `local`, with path-MTU discovery set (DF; a failure
// is ignored) and pinned to options.out_if_luid when set (a failure, such as
// "invalid interface luid", closes the socket and is returned).
boost::asio::awaitable<base::IoResult<relay::UdpSocket>> resolver_udp_bind(
    const relay::SocketOptions& options, boost::asio::ip::udp::endpoint local);

}  // namespace tarnix::core::dns
