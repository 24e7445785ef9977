#include "core/dns/resolver_sockets.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "core/relay/leaf_socket.hpp"
#include "core/relay/relay_connect.hpp"

namespace tarnix::core::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The connect as the race takes it: co_spawn hands a default-made value
// alongside an exception, so the result travels in an optional.
asio::awaitable<std::optional<IoResult<relay::TcpStream>>> attempt_connect(
    tcp::endpoint server, const relay::SocketOptions& options) {
  co_return co_await relay::tcp_connect_with_options(server, options);
}

}  // namespace

asio::awaitable<IoResult<relay::TcpStream>> resolver_tcp_connect(
    const relay::SocketOptions& options, tcp::endpoint server, base::Clock::duration timeout,
    base::Clock& clock) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  const auto deadline = relay::connect_deadline(clock.now(), timeout);
  auto ex = co_await asio::this_coro::executor;
  auto attempt_op = attempt_connect(server, options);
  auto timer_op = clock.sleep_until(deadline);
  auto [order, attempt_error, attempt, timer_error] =
      co_await make_parallel_group(asio::co_spawn(ex, std::move(attempt_op), asio::deferred),
                                   asio::co_spawn(ex, std::move(timer_op), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);

  // A connect that completed wins over a deadline reached in the same
  // instant; one that did not was cancelled, and its socket closed.
  if (attempt_error) {
    if (order[0] == 1 && !timer_error) {
      const std::string shown =
          server.address().is_v6()
              ? fmt::format("[{}]:{}", server.address().to_string(), server.port())
              : fmt::format("{}:{}", server.address().to_string(), server.port());
      co_return std::unexpected(
          IoError::custom(IoKind::TimedOut, fmt::format("dns tcp connect to {} timed out", shown)));
    }
    std::rethrow_exception(attempt_error);
  }
  co_return std::move(**attempt);
}

// Windows needs ICMP port-unreachable reports switched off on such a socket
// (SIO_UDP_CONNRESET), or one unreachable server fails the next receive.
// Linux has no such control: UdpSocket itself drops those reports and waits
// on, so nothing is set here.
asio::awaitable<IoResult<relay::UdpSocket>> resolver_udp_bind(const relay::SocketOptions& options,
                                                              udp::endpoint local) {
  co_return co_await relay::bind_udp_with_options(local, options);
}

}  // namespace tarnix::core::dns
