// The TCP listener of a local server (the TUN inbound's packet engine).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/byte_stream.hpp"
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
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::acceptor>> bind_tcp_listener(
    const boost::asio::ip::tcp::endpoint& local, const TcpSocketOptions& options);

}  // namespace tarnix::core::relay
