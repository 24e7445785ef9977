#include "core/relay/leaf_socket.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <limits>

#include "socket_calls.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::set_int_option;

namespace {

// The kernel's ceiling for TCP_KEEPIDLE and TCP_KEEPINTVL (MAX_TCP_KEEPIDLE,
// MAX_TCP_KEEPINTVL); larger values are refused with EINVAL.
constexpr int kMaxKeepaliveSeconds = 32767;

// Whether an interface has `index`. Every connection of a pinned core names
// the same index, and asking the kernel costs three system calls (a socket,
// an ioctl, a close): a thread asks again for the index it saw last only
// after a second. An interface removed within that second fails the
// connection at its connect instead.
bool interface_exists(unsigned index) {
  thread_local unsigned known = 0;
  thread_local std::chrono::steady_clock::time_point known_until;
  const auto now = std::chrono::steady_clock::now();
  if (index == known && now < known_until) return true;
  char name[IF_NAMESIZE];
  if (::if_indextoname(index, name) == nullptr) {
    known = 0;
    return false;
  }
  known = index;
  known_until = now + std::chrono::seconds(1);
  return true;
}

int clamp_to_int(std::uint32_t value) {
  return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

}  // namespace

base::IoResult<void> bind_to_interface_luid(int fd, std::uint64_t luid) {
  auto invalid_luid = [] {
    return base::IoError::custom(base::IoKind::InvalidInput, "invalid interface luid");
  };
  if (luid > static_cast<std::uint64_t>(INT_MAX)) return std::unexpected(invalid_luid());
  if (luid == 0)
    return std::unexpected(
        base::IoError::custom(base::IoKind::InvalidInput, "invalid interface name"));
  // The kernel takes any index for SO_BINDTOIFINDEX; whether an interface
  // has it is asked in the calling thread's network namespace, the one the
  // socket was made in.
  if (!interface_exists(static_cast<unsigned>(luid))) return std::unexpected(invalid_luid());
  // Pins sending and receiving to the interface; route lookups of the socket
  // only consider routes through it.
  return set_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(luid));
}

base::IoResult<void> apply_socket_options(Family family, int fd, const SocketOptions& options) {
  if (options.bind_addr && family_of(*options.bind_addr) == family) {
    auto ip = *options.bind_addr;
    if (ip.is_v6()) {
      auto v6 = ip.to_v6();
      v6.scope_id(0);
      ip = v6;
    }
    const tcp::endpoint local(ip, 0);
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0)
      return std::unexpected(detail::last_os_error());
  }
  if (options.tcp.send_buffer) {
    auto set = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_to_int(*options.tcp.send_buffer));
    if (!set) return set;
  }
  if (options.tcp.recv_buffer) {
    auto set = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_to_int(*options.tcp.recv_buffer));
    if (!set) return set;
  }
  return {};
}

std::uint32_t keepalive_millis(std::chrono::nanoseconds keepalive) {
  if (keepalive.count() <= 0) return 0;
  const auto nanos = static_cast<std::uint64_t>(keepalive.count());
  const std::uint64_t millis = nanos / 1'000'000'000 * 1000 + nanos % 1'000'000'000 / 1'000'000;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(millis, std::numeric_limits<std::uint32_t>::max()));
}

int keepalive_seconds(std::uint32_t millis) {
  const std::uint64_t seconds = (static_cast<std::uint64_t>(millis) + 999) / 1000;
  return static_cast<int>(std::clamp<std::uint64_t>(seconds, 1, kMaxKeepaliveSeconds));
}

base::IoResult<void> set_stream_options(int fd, const TcpSocketOptions& options) {
  if (options.nodelay) {
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !set) return set;
  }
  if (options.keepalive) {
    const int seconds = keepalive_seconds(keepalive_millis(*options.keepalive));
    if (auto set = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !set) return set;
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds); !set) return set;
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds); !set) return set;
  }
  return {};
}

asio::awaitable<base::IoResult<TcpStream>> tcp_connect_with_options(const tcp::endpoint& target,
                                                                    const SocketOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = detail::open_socket<tcp::socket>(ex, target.protocol());
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  const int fd = socket->native_handle();
  if (options.out_if_luid) {
    if (auto pinned = bind_to_interface_luid(fd, *options.out_if_luid); !pinned)
      co_return std::unexpected(std::move(pinned.error()));
  }
  if (auto applied = apply_socket_options(family_of(target.address()), fd, options); !applied)
    co_return std::unexpected(std::move(applied.error()));

  if (options.tcp.fast_open) {
    // No bind to the wildcard address beforehand, which only ConnectEx on
    // Windows needs: Linux picks the local port at connect.
    if (auto set = set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); !set)
      co_return std::unexpected(std::move(set.error()));
    // With a cached cookie (or client Fast Open without cookies) connect()
    // returns 0 and sends nothing: the first write carries the SYN. Without
    // one it sends a SYN that asks for a cookie and says EINPROGRESS; the
    // stream's first read or write then waits for the handshake.
    if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) != 0 &&
        errno != EINPROGRESS)
      co_return std::unexpected(detail::last_os_error());
  } else {
    auto [ec] = co_await socket->async_connect(target, asio::as_tuple(asio::use_awaitable));
    detail::throw_if_aborted(ec);
    if (ec) co_return std::unexpected(base::IoError(ec));
  }
  if (auto set = set_stream_options(fd, options.tcp); !set)
    co_return std::unexpected(std::move(set.error()));
  co_return TcpStream(std::move(*socket));
}

asio::awaitable<base::IoResult<TcpStream>> connect_tcp_direct(const Address& target,
                                                              const LeafContext& context) {
  auto resolved = co_await resolve_target(context, target);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const tcp::endpoint endpoint(resolved->ip, resolved->port);
  co_return co_await tcp_connect_with_options(endpoint, context.socket_options);
}

}  // namespace tarnix::core::relay
