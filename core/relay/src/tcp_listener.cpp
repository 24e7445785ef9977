#include "core/relay/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/this_coro.hpp>

#include "socket_calls.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<IoResult<tcp::acceptor>> bind_tcp_listener(const tcp::endpoint& local,
                                                           const TcpSocketOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = detail::open_socket<tcp::acceptor>(ex, local.protocol());
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  boost::system::error_code ec;
  // Connections the listener's side closed first stay in TIME_WAIT on its
  // port for a minute; without address reuse Linux refuses to bind the port
  // again meanwhile, so a core started right after the last one would fail.
  // A port with a live listener is refused all the same.
  listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) co_return std::unexpected(IoError(ec));
  listener->bind(local, ec);
  if (ec) co_return std::unexpected(IoError(ec));
  listener->listen(kListenBacklog, ec);
  if (ec) co_return std::unexpected(IoError(ec));
  if (options.fast_open) {
    // Linux takes the length of the queue of pending Fast Open requests here
    // where Windows takes an on/off flag.
    auto set = detail::set_int_option(listener->native_handle(), IPPROTO_TCP, TCP_FASTOPEN,
                                      kListenBacklog);
    if (!set) co_return std::unexpected(std::move(set.error()));
  }
  co_return std::move(*listener);
}

}  // namespace tarnix::core::relay
