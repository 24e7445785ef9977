#include "core/relay/relay_connect.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

// The leaf attempt as the race takes it: co_spawn hands a default-made value
// alongside an exception, so the result travels in an optional.
asio::awaitable<std::optional<IoResult<LeafStream>>> attempt_leaf(config::RelayLeaf leaf,
                                                                  const LeafContext& context) {
  co_return co_await connect_tcp_leaf(leaf, context);
}

// The leaf connect raced against the deadline, with the relay's texts.
asio::awaitable<IoResult<LeafStream>> connect_leaf_until(config::RelayLeaf leaf,
                                                         const LeafContext& context,
                                                         base::Clock::time_point deadline) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  const Address& shown = config::leaf_address(leaf);
  auto ex = co_await asio::this_coro::executor;
  auto attempt_op = attempt_leaf(leaf, context);
  auto timer_op = context.clock->sleep_until(deadline);
  auto [order, attempt_error, attempt, timer_error] =
      co_await make_parallel_group(asio::co_spawn(ex, std::move(attempt_op), asio::deferred),
                                   asio::co_spawn(ex, std::move(timer_op), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);

  // The attempt is looked at first: one that completed wins even when the
  // timer fired in the same instant. One that did not complete was cancelled
  // by the timer (its socket is closed by now).
  if (attempt_error) {
    if (order[0] == 1 && !timer_error)
      co_return std::unexpected(
          IoError::custom(IoKind::TimedOut, fmt::format("connect remote [{}] timeout", shown)));
    std::rethrow_exception(attempt_error);
  }
  IoResult<LeafStream>& connected = *attempt;
  if (!connected) {
    const IoError& e = connected.error();
    co_return std::unexpected(
        IoError::custom(e.kind(), fmt::format("connect remote [{}] err:{}", shown, e.display())));
  }
  co_return std::move(connected);
}

}  // namespace

IoResult<SocketInfo> take_socket_info(SocketInfoSlot& slot) {
  if (!slot) return std::unexpected(IoError::other("no socket info"));
  SocketInfo info = std::move(*slot);
  slot.reset();
  return info;
}

base::Clock::time_point connect_deadline(base::Clock::time_point now,
                                         base::Clock::duration timeout) {
  base::Clock::duration::rep sum;
  if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &sum))
    return now + std::chrono::duration_cast<base::Clock::duration>(kFarDeadline);
  return base::Clock::time_point(base::Clock::duration(sum));
}

asio::awaitable<IoResult<RelayStream>> connect_relay(const config::RelayConfig& relay,
                                                     const RelayConnectOptions& options,
                                                     SocketInfoSlot& info) {
  const LeafContext& context = *options.context;
  const auto deadline = connect_deadline(context.clock->now(), options.connect_timeout);
  const config::RelayLeaf bottom = config::relay_leaf_of(relay);
  auto leaf = co_await connect_leaf_until(bottom, context, deadline);
  if (!leaf) co_return std::unexpected(std::move(leaf.error()));
  LeafStream stream = std::move(*leaf);
  info = SocketInfo{stream.local_address(), stream.nodelay()};
  co_return co_await connect_relay_chain(std::move(stream), relay);
}

}  // namespace tarnix::core::relay
