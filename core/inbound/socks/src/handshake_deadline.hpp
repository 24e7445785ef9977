// The one deadline of a connection's handshake, from its first byte to its
// request, shared by the stages that read it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "base/clock.hpp"
#include "core/error/inbound_error.hpp"

namespace tarnix::core::inbound::socks::detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op`, cancelling it when `deadline` of `clock` comes first; nothing
// then. An absolute deadline, so that time spent in earlier stages counts. A
// value produced in the timer's instant wins.
template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(base::Clock& clock,
                                                         base::Clock::time_point deadline,
                                                         boost::asio::awaitable<T> op) {
  using boost::asio::co_spawn;
  using boost::asio::deferred;
  using boost::asio::experimental::make_parallel_group;
  using boost::asio::experimental::wait_for_one;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, op_error, value, timer_error] =
      co_await make_parallel_group(co_spawn(ex, as_optional(std::move(op)), deferred),
                                   co_spawn(ex, clock.sleep_until(deadline), deferred))
          .async_wait(wait_for_one(), boost::asio::use_awaitable);
  if (!op_error) co_return std::move(value);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

inline InboundError handshake_timed_out() {
  return InboundError::io(IoError::custom(IoKind::TimedOut, "socks handshake timed out"));
}

}  // namespace tarnix::core::inbound::socks::detail
