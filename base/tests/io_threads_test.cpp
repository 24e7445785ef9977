#include "base/io_threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <set>
#include <thread>

#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Runs `body` as a task on `ex` and waits for its result on this thread.
template <class T>
T run_on(const asio::any_io_executor& ex, awaitable<T> body) {
  std::promise<T> done;
  auto result = done.get_future();
  spawn(ex, [&done, body = std::move(body)]() mutable -> awaitable<void> {
    done.set_value(co_await std::move(body));
  }).detach();
  return result.get();
}

awaitable<std::thread::id> this_thread_id() {
  co_return std::this_thread::get_id();
}

TEST(IoThreads, EachLoopIsOneThreadAndConnectionsSpreadOverAll) {
  IoThreads pool(3, "test-loop");
  ASSERT_EQ(pool.size(), 3u);

  std::set<std::thread::id> threads;
  for (unsigned i = 0; i < pool.size(); ++i) {
    const auto first = run_on(pool.at(i), this_thread_id());
    EXPECT_EQ(run_on(pool.at(i), this_thread_id()), first) << "loop " << i;
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
    EXPECT_TRUE(single_threaded(pool.at(i)));
  }
  EXPECT_EQ(threads.size(), 3u);

  // An accept loop on one worker hands its connections to every worker in turn.
  std::set<std::thread::id> spread;
  for (int i = 0; i < 3; ++i)
    spread.insert(run_on(spread_executor(pool.at(0)), this_thread_id()));
  EXPECT_EQ(spread, threads);
  // Listeners go one per loop: every loop of the pool, from any of them.
  const auto loops = pool_executors(pool.at(1));
  ASSERT_EQ(loops.size(), 3u);
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(loops[i], pool.at(i));

  // Outside a pool nothing changes: the executor is kept and tasks get strands.
  asio::io_context plain;
  const asio::any_io_executor plain_ex = plain.get_executor();
  EXPECT_FALSE(single_threaded(plain_ex));
  EXPECT_EQ(spread_executor(plain_ex), plain_ex);
  EXPECT_EQ(pool_executors(plain_ex), std::vector<asio::any_io_executor>{plain_ex});
  auto on_plain = spawn(plain_ex, this_thread_id());
  EXPECT_NE(on_plain.get_executor().target<asio::strand<asio::any_io_executor>>(), nullptr);
  auto on_pool = spawn(pool.at(0), this_thread_id());
  EXPECT_NE(on_pool.get_executor().target<asio::io_context::executor_type>(), nullptr);
}

TEST(IoThreads, AJoinAcrossLoopsResumesOnTheJoinersThread) {
  IoThreads pool(2, "test-loop");
  const auto other = pool.at(1);
  const bool same = run_on(pool.at(0), [](asio::any_io_executor other) -> awaitable<bool> {
    const auto before = std::this_thread::get_id();
    auto child = spawn(other, this_thread_id());
    auto child_thread = co_await child.join();
    co_return child_thread&&* child_thread != before&& std::this_thread::get_id() == before;
  }(other));
  EXPECT_TRUE(same);
}

TEST(IoThreads, StopEndsTheLoopsWithTasksStillWaiting) {
  IoThreads pool(2, "test-loop");
  for (unsigned i = 0; i < pool.size(); ++i)
    spawn(pool.at(i), []() -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }).detach();
  pool.stop();
  pool.stop();
}

}  // namespace
}  // namespace tarnix::base
