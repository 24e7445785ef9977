#include "core/relay/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "socket_calls.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A socket of `local`'s family on `ex`, with address reuse: connections the
// listener's side closed first stay in TIME_WAIT on its port for a minute;
// without address reuse Linux refuses to bind the port again meanwhile, so a
// core started right after the last one would fail. A port with a live
// listener is refused all the same.
base::IoResult<tcp::acceptor> reusing_socket(const asio::any_io_executor& ex,
                                             const tcp::endpoint& local, bool reuse_port) {
  auto socket = detail::open_socket<tcp::acceptor>(ex, local.protocol());
  if (!socket) return std::unexpected(std::move(socket.error()));
  boost::system::error_code ec;
  socket->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return std::unexpected(base::IoError(ec));
  if (reuse_port) {
    auto set = detail::set_int_option(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return socket;
}

base::IoResult<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& local,
                                        const TcpSocketOptions& options, bool reuse_port) {
  auto listener = reusing_socket(ex, local, reuse_port);
  if (!listener) return listener;
  boost::system::error_code ec;
  listener->bind(local, ec);
  if (ec) return std::unexpected(base::IoError(ec));
  listener->listen(kListenBacklog, ec);
  if (ec) return std::unexpected(base::IoError(ec));
  if (options.fast_open) {
    // Linux takes the length of the queue of pending Fast Open requests here
    // where Windows takes an on/off flag.
    auto set = detail::set_int_option(listener->native_handle(), IPPROTO_TCP, TCP_FASTOPEN,
                                      kListenBacklog);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  return listener;
}

}  // namespace

asio::awaitable<base::IoResult<tcp::acceptor>> bind_tcp_listener(const tcp::endpoint& local,
                                                                 const TcpSocketOptions& options) {
  co_return listen_on(co_await asio::this_coro::executor, local, options, false);
}

base::IoResult<std::vector<tcp::acceptor>> bind_tcp_listeners(
    tcp::endpoint local, const TcpSocketOptions& options,
    const std::vector<asio::any_io_executor>& loops) {
  if (loops.empty()) return std::unexpected(base::IoError(asio::error::invalid_argument));
  std::vector<tcp::acceptor> listeners;
  if (loops.size() == 1) {
    auto one = listen_on(loops.front(), local, options, false);
    if (!one) return std::unexpected(std::move(one.error()));
    listeners.push_back(std::move(*one));
    return listeners;
  }
  // SO_REUSEPORT would let the group share the port with another listener
  // that set it too: the address is first bound without it, so a port that
  // any other socket holds is refused as it would be for one listener. A
  // port of 0 takes the one the kernel picked for that first bind.
  {
    auto probe = reusing_socket(loops.front(), local, false);
    if (!probe) return std::unexpected(std::move(probe.error()));
    boost::system::error_code ec;
    probe->bind(local, ec);
    if (ec) return std::unexpected(base::IoError(ec));
    if (local.port() == 0) {
      local = probe->local_endpoint(ec);
      if (ec) return std::unexpected(base::IoError(ec));
    }
  }
  listeners.reserve(loops.size());
  for (const auto& loop : loops) {
    auto listener = listen_on(loop, local, options, true);
    if (!listener) return std::unexpected(std::move(listener.error()));
    listeners.push_back(std::move(*listener));
  }
  return listeners;
}

}  // namespace tarnix::core::relay
