// Waiting for the first of several tasks to end, and ending the others.
//
//   std::vector<Task<void>> tasks = ...;
//   std::size_t first = co_await join_first(tasks);  // tasks[first] has ended
//   co_await abort_and_join(tasks);                  // all of them are gone
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <vector>

#include "base/task.hpp"

namespace tarnix::base {

// The index of the first task of `tasks` to end, whatever its outcome; its
// result is left for join(). An empty list ends at once with 0. Cancelling
// the wait leaves every task running.
template <class T>
boost::asio::awaitable<std::size_t> join_first(std::vector<Task<T>>& tasks) {
  if (tasks.empty()) co_return 0;
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, tasks.front().wait_finished(), asio::deferred));
  std::vector<Op> waits;
  waits.reserve(tasks.size());
  for (auto& task : tasks)
    waits.push_back(asio::co_spawn(ex, task.wait_finished(), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(waits));
  auto [order, errors] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order.front();
}

// Aborts every task of `tasks` and waits until each has ended, so that what
// they hold (sockets, channel ends) is released when this returns. None of
// the tasks may have been joined before (join_first does not join). Awaiting
// it in a coroutine that is being cancelled throws at once: reset the
// cancellation state first, as run_until_first_ends does.
template <class T>
boost::asio::awaitable<void> abort_and_join(std::vector<Task<T>>& tasks) {
  for (auto& task : tasks)
    task.abort();
  for (auto& task : tasks) {
    if (task.valid()) (void)co_await task.join();
  }
}

// join_first, then `before_abort()` (a function returning an awaitable; the
// caller's last word to the others while they still run), then
// abort_and_join for all. When the caller is cancelled while waiting, every
// task is still aborted and waited for, and then the cancellation is passed
// on as operation_aborted.
template <class T, class BeforeAbort>
boost::asio::awaitable<void> run_until_first_ends(std::vector<Task<T>> tasks,
                                                  BeforeAbort before_abort) {
  namespace asio = boost::asio;
  bool cancelled = false;
  try {
    (void)co_await join_first(tasks);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  cancelled = cancelled || state.cancelled() != asio::cancellation_type::none;
  // Without this the waits below would throw at once.
  co_await asio::this_coro::reset_cancellation_state();
  co_await before_abort();
  co_await abort_and_join(tasks);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

template <class T>
boost::asio::awaitable<void> run_until_first_ends(std::vector<Task<T>> tasks) {
  return run_until_first_ends(std::move(tasks),
                              []() -> boost::asio::awaitable<void> { co_return; });
}

}  // namespace tarnix::base
