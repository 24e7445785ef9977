// Injectable time. Code that has a time rule (an idle limit, a retry delay, a
// keep-alive interval) reads time and sleeps through a Clock&, so the rule
// runs on real timers in the service and on a ManualClock in tests, where 30 s
// pass in one call to advance().
//
//   SteadyClock   real time: std::chrono::steady_clock and Asio timers
//   ManualClock   test time: moves only when advance() is called
//   Ticker        a tick every interval, missed ticks delayed, not burst
//   with_timeout  runs an operation, cancelling it when time runs out
//
// Sleeps are cancellable like any wait: cancellation throws operation_aborted
// in the sleeping coroutine. wait_until is the quiet form for timers that race
// an operation: they are cancelled every time the operation wins first, and an
// exception each time would cost an unwind under the process-wide unwinder
// lock.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/detail/wait_queue.hpp"

namespace tarnix::base {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  // Completes with true once now() has reached `deadline` (at once, still
  // posted, when it already has), or with false when cancelled first.
  virtual boost::asio::awaitable<bool> wait_until(time_point deadline) = 0;
  // The same, throwing operation_aborted when cancelled.
  boost::asio::awaitable<void> sleep_until(time_point deadline);
  // Sleeps for `d` counted from when the returned awaitable starts.
  boost::asio::awaitable<void> sleep_for(duration d);
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<bool> wait_until(time_point deadline) override;
};

namespace detail {

class ManualClockState : public std::enable_shared_from_this<ManualClockState> {
 public:
  struct Sleeper;
  using SleeperMap = std::multimap<Clock::time_point, std::shared_ptr<Sleeper>>;
  struct Sleeper {
    bool queued = false;
    SleeperMap::iterator position{};
    std::unique_ptr<Completion<>> done;
  };
  struct Watcher : WaitNode<Watcher> {
    std::size_t count = 0;
    std::unique_ptr<Completion<>> done;
  };

  explicit ManualClockState(Clock::time_point start) : now_(start) {}
  ~ManualClockState();

  Clock::time_point now() const;
  void advance(Clock::duration d);
  std::size_t sleepers() const;
  void cancel(Sleeper& sleeper);
  void cancel(Watcher& watcher);

  template <class Handler>
  void start_sleep(Clock::time_point deadline, Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->done = make_completion<>(std::forward<Handler>(handler));
    if (park(deadline, sleeper)) {
      arm_cancellation(slot, shared_from_this(), std::move(sleeper));
    } else {
      sleeper->done->post({});
    }
  }

  template <class Handler>
  void start_watch(std::size_t count, Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto watcher = std::make_shared<Watcher>();
    watcher->count = count;
    watcher->done = make_completion<>(std::forward<Handler>(handler));
    if (watch(watcher)) {
      arm_cancellation(slot, shared_from_this(), std::move(watcher));
    } else {
      watcher->done->post({});
    }
  }

 private:
  // Queues the sleeper unless its deadline has passed. True when queued.
  bool park(Clock::time_point deadline, const std::shared_ptr<Sleeper>& sleeper);
  // Queues the watcher unless enough sleepers wait already. True when queued.
  bool watch(const std::shared_ptr<Watcher>& watcher);

  mutable std::mutex mutex_;
  Clock::time_point now_;
  // Equal deadlines keep their arrival order.
  SleeperMap sleepers_;
  WaitQueue<Watcher> watchers_;
};

}  // namespace detail

// Time that moves only when told to. For tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{});
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  boost::asio::awaitable<bool> wait_until(time_point deadline) override;

  // Signature: void(boost::system::error_code).
  template <class Token>
  auto async_sleep_until(time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::ManualClockState> state, time_point at) {
          state->start_sleep(at, std::move(handler));
        },
        token, state_, deadline);
  }

  // Moves time forward and wakes every sleeper whose deadline has been
  // reached, in deadline order (arrival order among equal deadlines). A
  // sleeper is off the books when this returns; it resumes on its executor.
  void advance(duration d);

  // Number of coroutines sleeping now.
  std::size_t sleepers() const;
  // Completes once at least `count` coroutines sleep: lets a test advance
  // time only after the code under test has started waiting for it.
  boost::asio::awaitable<void> wait_for_sleepers(std::size_t count);

 private:
  std::shared_ptr<detail::ManualClockState> state_;
};

// Ticks every `interval` of the clock, the first one interval after
// construction. When a tick comes a whole interval late or more, the ticks in
// between are not made up for: the next one is due one interval after the
// late one. Meant for one consuming coroutine; the clock must outlive it.
class Ticker {
 public:
  Ticker(Clock& clock, Clock::duration interval);

  // Cancellation throws operation_aborted and leaves the schedule unchanged.
  boost::asio::awaitable<void> tick();

  Clock::duration interval() const { return interval_; }

 private:
  Clock& clock_;
  const Clock::duration interval_;
  mutable std::mutex mutex_;
  Clock::time_point next_;
};

// The error of with_timeout.
struct TimedOut {
  std::string_view text() const { return "operation timed out"; }
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

// co_spawn hands a default-constructed result alongside an exception, so the
// operation's value travels in an optional to accept any T.
template <class T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace detail

namespace detail {

// Runs `op` and `timer` side by side; the first to finish decides. A value
// the operation produced wins over a timer that fired in the same instant.
// `timer` is a wait_until, which ends quietly when the operation wins.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> race_timer(boost::asio::awaitable<T> op,
                                                              boost::asio::awaitable<bool> timer) {
  using boost::asio::co_spawn;
  using boost::asio::deferred;
  using boost::asio::experimental::make_parallel_group;
  using boost::asio::experimental::wait_for_one;
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error, fired] =
        co_await make_parallel_group(co_spawn(ex, std::move(op), deferred),
                                     co_spawn(ex, std::move(timer), deferred))
            .async_wait(wait_for_one(), boost::asio::use_awaitable);
    if (!op_error) co_return std::expected<void, TimedOut>();
    if (order[0] == 1 && !timer_error && fired) co_return std::unexpected(TimedOut{});
    std::rethrow_exception(op_error);
  } else {
    auto [order, op_error, value, timer_error, fired] =
        co_await make_parallel_group(co_spawn(ex, into_optional(std::move(op)), deferred),
                                     co_spawn(ex, std::move(timer), deferred))
            .async_wait(wait_for_one(), boost::asio::use_awaitable);
    if (!op_error) co_return std::move(*value);
    if (order[0] == 1 && !timer_error && fired) co_return std::unexpected(TimedOut{});
    std::rethrow_exception(op_error);
  }
}

}  // namespace detail

// Runs `op` on the caller's executor and cancels it when `limit` of `clock`
// has passed first. A value the operation produced wins over a timer that
// fired in the same instant: it is returned, not dropped. An exception from
// the operation is rethrown; cancelling the caller cancels both and throws
// operation_aborted.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::duration limit,
                                                                boost::asio::awaitable<T> op) {
  boost::asio::awaitable<bool> timer = clock.wait_until(clock.now() + limit);
  co_return co_await detail::race_timer(std::move(op), std::move(timer));
}

// The same with an absolute deadline, for limits that several steps share.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_deadline(Clock& clock,
                                                                 Clock::time_point deadline,
                                                                 boost::asio::awaitable<T> op) {
  boost::asio::awaitable<bool> timer = clock.wait_until(deadline);
  co_return co_await detail::race_timer(std::move(op), std::move(timer));
}

}  // namespace tarnix::base
