#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using testing::run_async;
using testing::settle;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    EXPECT_TRUE(held);
    std::vector<int> order;  // written under the lock
    std::vector<Task<>> waiters;
    for (int id = 0; id < 5; ++id) {
      waiters.push_back(spawn(ex, [&mutex, &order, id]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(id);
      }));
      co_await settle(waiters.back().get_executor());
    }
    EXPECT_EQ(mutex.waiting(), 5u);
    held.reset();
    EXPECT_FALSE(mutex.try_lock());  // handed to waiter 0, not up for grabs
    for (auto& w : waiters)
      EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(mutex.is_locked());
  });
}

// Critical sections that suspend halfway, on four threads.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    int inside = 0;  // plain ints: the lock is their only protection
    int total = 0;
    std::vector<Task<>> workers;
    for (int w = 0; w < 8; ++w) {
      workers.push_back(spawn(ex, [&]() -> awaitable<void> {
        for (int i = 0; i < 300; ++i) {
          auto guard = co_await mutex.lock();
          EXPECT_EQ(++inside, 1);
          co_await testing::yield();
          --inside;
          ++total;
        }
      }));
    }
    for (auto& w : workers)
      EXPECT_TRUE(co_await w.join());
    EXPECT_EQ(total, 8 * 300);
  });
}

// A lock granted to a waiter whose cancellation is emitted in the same
// instant arrives in its completion; dropping that guard releases it. Run on
// one thread so the order is exact.
TEST(AsyncMutex, LockGrantedToACancelledWaiterIsReleased) {
  for (bool cancel_first : {false, true}) {
    SCOPED_TRACE(cancel_first ? "cancel, then unlock" : "unlock, then cancel");
    asio::io_context context;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    asio::cancellation_signal cancel;
    std::optional<error_code> result;
    mutex.async_lock(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(context, [&](error_code ec, AsyncMutex::Guard guard) {
          result = ec;
          EXPECT_EQ(guard.owns_lock(), !ec);
        })));
    if (cancel_first) cancel.emit(asio::cancellation_type::terminal);
    held.reset();
    if (!cancel_first) cancel.emit(asio::cancellation_type::terminal);
    context.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, cancel_first ? error_code(asio::error::operation_aborted) : error_code());
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
  }
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReaders) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();  // readers share
    EXPECT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());

    std::vector<std::string> order;  // written under the lock
    auto writer = spawn(ex, [&]() -> awaitable<void> {
      auto guard = co_await lock.write();
      order.push_back("writer");
    });
    co_await settle(writer.get_executor());
    auto reader = spawn(ex, [&]() -> awaitable<void> {
      auto guard = co_await lock.read();
      order.push_back("reader");
    });
    co_await settle(reader.get_executor());
    EXPECT_FALSE(lock.try_read());  // the writer is queued ahead
    EXPECT_EQ(lock.waiting(), 2u);

    r1.reset();
    r2.reset();
    EXPECT_TRUE(co_await writer.join());
    EXPECT_TRUE(co_await reader.join());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_TRUE(lock.try_write());
  });
}

// Readers check that what they read does not change under them while writers
// update in two halves with a suspension between.
TEST(AsyncRwLock, WritersExcludeReadersAcrossThreads) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock lock;
    int low = 0, high = 0;  // a writer keeps them equal whenever it lets go
    std::vector<Task<>> tasks;
    for (int w = 0; w < 4; ++w) {
      tasks.push_back(spawn(ex, [&]() -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await lock.write();
          ++low;
          co_await testing::yield();
          ++high;
        }
      }));
      tasks.push_back(spawn(ex, [&]() -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await lock.read();
          const int seen = low;
          co_await testing::yield();
          EXPECT_EQ(low, seen);
          EXPECT_EQ(high, seen);
        }
      }));
    }
    for (auto& t : tasks)
      EXPECT_TRUE(co_await t.join());
    EXPECT_EQ(high, 4 * 200);
  });
}

}  // namespace
}  // namespace tarnix::base
