// The TCP listener of a local server (the TUN inbound's packet engine).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::relay {

inline constexpr int kListenBacklog = 1024;

// Binds and listens with a backlog of kListenBacklog; with fast_open, TCP
// Fast Open is accepted on it (TCP_FASTOPEN with a queue of kListenBacklog
// pending Fast Open requests; the kernel serves them only when
// net.ipv4.tcp_fastopen enables the server side). SO_REUSEADDR is set so
// that the port can be bound again while connections of an earlier listener
// wait in TIME_WAIT; an address with a live listener still fails at the bind.
// No other option is used. A failure leaves no socket open.
boost::asio::awaitable<base::IoResult<boost::asio::ip::tcp::acceptor>> bind_tcp_listener(
    const boost::asio::ip::tcp::endpoint& local, const TcpSocketOptions& options);

// The same address bound once per event loop of `loops`, the i-th listener
// registered with loops[i], for servers whose loops each accept their own
// connections: no connection is handed from one loop to another. With more
// than one loop every listener sets SO_REUSEPORT and the kernel spreads new
// connections over them; the address is first bound by a socket without it,
// so that a port any other socket holds is refused as for one listener. With
// one loop this is bind_tcp_listener. A failure leaves no socket open.
base::IoResult<std::vector<boost::asio::ip::tcp::acceptor>> bind_tcp_listeners(
    boost::asio::ip::tcp::endpoint local, const TcpSocketOptions& options,
    const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace tarnix::core::relay
