#include "core/dns/resolver_sockets.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/relay_connect.hpp"

namespace tarnix::core::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

asio::awaitable<base::IoResult<relay::TcpStream>> resolver_tcp_connect(
    const relay::SocketOptions& options, tcp::endpoint server, base::Clock::duration timeout,
    base::Clock& clock) {
  // A connect that completed wins over a deadline reached in the same
  // instant; one that did not was cancelled, and its socket closed.
  const auto deadline = relay::connect_deadline(clock.now(), timeout);
  auto attempt = co_await base::with_deadline(clock, deadline,
                                              relay::tcp_connect_with_options(server, options));
  if (!attempt) {
    const std::string shown =
        server.address().is_v6()
            ? fmt::format("[{}]:{}", server.address().to_string(), server.port())
            : fmt::format("{}:{}", server.address().to_string(), server.port());
    co_return std::unexpected(base::IoError::custom(
        base::IoKind::TimedOut, fmt::format("dns tcp connect to {} timed out", shown)));
  }
  co_return std::move(*attempt);
}

// Windows needs ICMP port-unreachable reports switched off on such a socket
// (SIO_UDP_CONNRESET), or one unreachable server fails the next receive.
// Linux has no such control: UdpSocket itself drops those reports and waits
// on, so nothing is set here.
asio::awaitable<base::IoResult<relay::UdpSocket>> resolver_udp_bind(
    const relay::SocketOptions& options, udp::endpoint local) {
  co_return co_await relay::bind_udp_with_options(local, options);
}

}  // namespace tarnix::core::dns
