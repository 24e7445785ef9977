/*
 * Checks how wake-ups are handed out: notify_one goes to the waiter parked longest or, with nobody
 * parked, is kept as a single permit, while notify_waiters wakes everybody and keeps nothing. Each
 * test body is a coroutine under run_async. The two wake-up tests park three tasks through
 * park_three first, then compare waiting() and try_notified() with what the tasks did.
 */
#include "base/notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "async_test_support.hpp"
#include "base/channel.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_async;
using testing::settle;

TEST(Notify, NotifyOneWithoutWaitersStoresOnePermit) {
  run_async([]() -> awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    co_await notify.notified();  // the permit, so no wait
    EXPECT_FALSE(notify.try_notified());
  });
}

// Parks three waiters, in order, that report their id on `woke` once woken.
awaitable<std::vector<Task<>>> park_three(Notify& notify, const Sender<int>& woke) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Task<>> tasks;
  for (int id = 0; id < 3; ++id) {
    tasks.push_back(spawn(ex, [&notify, woke = woke, id]() mutable -> awaitable<void> {
      co_await notify.notified();
      co_await woke.send(id);
    }));
    // Each task must reach its wait before the next is spawned; otherwise the queue order need not
    // be 0, 1, 2.
    co_await settle(tasks.back().get_executor());
  }
  EXPECT_EQ(notify.waiting(), 3u);
  co_return tasks;
}

TEST(Notify, NotifyOneWakesTheLongestWaiterOnly) {
  run_async([]() -> awaitable<void> {
    Notify notify;
    auto channel = make_channel<int>(3);
    auto tasks = co_await park_three(notify, channel.first);
    for (int expected = 0; expected < 3; ++expected) {
      notify.notify_one();
      // The waiter leaves the count within notify_one itself, before its task has run: 2, then 1,
      // then 0.
      EXPECT_EQ(notify.waiting(), static_cast<std::size_t>(2 - expected));
      EXPECT_EQ(co_await channel.second.receive(), expected);
    }
    for (auto& t : tasks)
      EXPECT_TRUE(co_await t.join());
    EXPECT_FALSE(notify.try_notified());  // each notify_one went to a waiter
  });
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  run_async([]() -> awaitable<void> {
    Notify notify;
    auto channel = make_channel<int>(3);
    auto tasks = co_await park_three(notify, channel.first);
    notify.notify_waiters();
    EXPECT_EQ(notify.waiting(), 0u);
    for (auto& t : tasks)
      EXPECT_TRUE(co_await t.join());
    EXPECT_FALSE(notify.try_notified());
    notify.notify_waiters();  // nobody waits: nothing is kept for later
    EXPECT_FALSE(notify.try_notified());
  });
}

}  // namespace
}  // namespace tarnix::base
