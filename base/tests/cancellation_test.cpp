// Aborting a task that waits in each primitive: the task ends as cancelled,
// its waiter is gone, and the primitive works on as if it had never waited.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>

#include "async_test_support.hpp"
#include "base/async_mutex.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::run_async;
using testing::settle;

using Step = std::function<awaitable<void>()>;

// One blocking scenario, as steps that the test runs in order. The steps capture their primitive
// through a shared_ptr, so it outlives the aborted task and can still be checked. Steps left null
// are skipped.
struct Blocked {
  Step wait;                     // parks until the task is aborted
  Step while_waiting = nullptr;  // runs after it parked, before the abort
  Step afterwards = nullptr;     // checks the primitive once the task ended
};

struct Case {
  const char* name;
  // Called inside each run, so every case starts with a new primitive. The executor is there for
  // cases that need to spawn a helper task.
  std::function<Blocked(asio::any_io_executor)> make;
};

const Case kCases[] = {
    {"channel receive",
     [](asio::any_io_executor) {
       // The channel starts empty, so the receive has to park. The pair keeps both ends alive
       // through the later checks.
       auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_channel<int>(1));
       return Blocked{.wait = [ch]() -> awaitable<void> { co_await ch->second.receive(); },
                      .afterwards = [ch]() -> awaitable<void> {
                        EXPECT_EQ(ch->first.try_send(7), TrySend::ok);
                        EXPECT_EQ(ch->second.try_receive(),
                                  7);  // not handed to the aborted receive
                        co_return;
                      }};
     }},
    {"send on a full channel",
     [](asio::any_io_executor) {
       auto ch = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_channel<int>(1));
       // Fills the only slot, so the send of 2 has to wait.
       EXPECT_EQ(ch->first.try_send(1), TrySend::ok);
       return Blocked{.wait = [ch]() -> awaitable<void> { co_await ch->first.send(2); },
                      .afterwards = [ch]() -> awaitable<void> {
                        // Taking 1 frees the slot. Had the aborted send stayed queued, its 2 could
                        // move in now and the next receive would find it.
                        EXPECT_EQ(ch->second.try_receive(), 1);
                        EXPECT_EQ(ch->second.try_receive(), std::nullopt);  // 2 was never sent
                        EXPECT_EQ(ch->first.try_send(3), TrySend::ok);
                        co_return;
                      }};
     }},
    {"mutex lock",
     [](asio::any_io_executor) {
       struct State {
         AsyncMutex mutex;
         // Declared after the mutex and so destroyed before it: a guard must not outlive the lock
         // it releases.
         std::optional<AsyncMutex::Guard> held;
       };
       auto s = std::make_shared<State>();
       s->held = s->mutex.try_lock();
       return Blocked{.wait = [s]() -> awaitable<void> { co_await s->mutex.lock(); },
                      .afterwards = [s]() -> awaitable<void> {
                        EXPECT_EQ(s->mutex.waiting(), 0u);
                        s->held.reset();
                        EXPECT_FALSE(s->mutex.is_locked());  // not handed to the aborted waiter
                        co_return;
                      }};
     }},
    {"rw-lock writer with a reader queued behind it",
     [](asio::any_io_executor ex) {
       struct State {
         AsyncRwLock lock;
         std::optional<AsyncRwLock::ReadGuard> held;
         Task<> reader;
       };
       auto s = std::make_shared<State>();
       // A read guard is enough to block the writer, yet it would admit another reader. That is
       // why the queued reader can get in once the writer leaves, although this guard is still
       // held.
       s->held = s->lock.try_read();
       return Blocked{.wait = [s]() -> awaitable<void> { co_await s->lock.write(); },
                      .while_waiting = [s, ex]() -> awaitable<void> {
                        // Spawned only after the writer has parked, so the reader queues behind
                        // it; settle then waits until it has parked too, which makes two waiters.
                        s->reader =
                            spawn(ex, [s]() -> awaitable<void> { co_await s->lock.read(); });
                        co_await settle(s->reader.get_executor());
                        EXPECT_EQ(s->lock.waiting(), 2u);
                      },
                      .afterwards = [s]() -> awaitable<void> {
                        // With the writer gone the reader shares the lock at once.
                        EXPECT_EQ(s->lock.waiting(), 0u);
                        s->held.reset();  // frees the reader should the above have failed
                        // Joining also makes sure the helper has ended before the case does.
                        EXPECT_TRUE(co_await s->reader.join());
                      }};
     }},
    {"notify",
     [](asio::any_io_executor) {
       auto n = std::make_shared<Notify>();
       return Blocked{.wait = [n]() -> awaitable<void> { co_await n->notified(); },
                      .afterwards = [n]() -> awaitable<void> {
                        // With the list empty, notify_one stores the permit and try_notified finds
                        // it. A node left behind would have been popped instead, and no permit
                        // stored.
                        n->notify_one();
                        EXPECT_TRUE(n->try_notified());  // kept, not given to the aborted waiter
                        co_return;
                      }};
     }},
    {"manual clock sleep",
     [](asio::any_io_executor) {
       auto clock = std::make_shared<ManualClock>();
       // Nothing moves this clock forward, so only the abort can end the sleep.
       return Blocked{.wait = [clock]() -> awaitable<void> { co_await clock->sleep_for(30s); },
                      .afterwards = [clock]() -> awaitable<void> {
                        EXPECT_EQ(clock->sleepers(), 0u);
                        co_return;
                      }};
     }},
    {"steady clock sleep",
     [](asio::any_io_executor) {
       // The temporary clock lives until the whole co_await expression is done, so it outlasts the
       // sleep. There is no state to check afterwards: the sleep is long enough that the test
       // would visibly stall if the abort did not reach it.
       return Blocked{.wait = []() -> awaitable<void> { co_await SteadyClock().sleep_for(1h); }};
     }},
    {"join of a running task",
     [](asio::any_io_executor ex) {
       // The aborted task is the one that joins; inner is a second task, held back by go so that
       // it is still running at that moment.
       struct State {
         Notify go;
         Task<int> inner;
       };
       auto s = std::make_shared<State>();
       s->inner = spawn(ex, [s]() -> awaitable<int> {
         co_await s->go.notified();
         co_return 5;
       });
       return Blocked{.wait = [s]() -> awaitable<void> { co_await s->inner.join(); },
                      .afterwards = [s]() -> awaitable<void> {
                        // Giving up on a join leaves the joined task running.
                        EXPECT_FALSE(s->inner.is_finished());
                        s->go.notify_one();
                        // The result is still there for a second join, so the aborted one did not
                        // use it up.
                        EXPECT_EQ(co_await s->inner.join(), 5);
                      }};
     }},
};

// Runs each case through the same sequence: start the wait, let it park, add other waiters if the
// case has any, abort, join, then check the primitive.
TEST(Cancellation, AbortedWaiterLeavesThePrimitiveClean) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Capturing c by reference is fine because run_async returns only after the body has ended.
    run_async([&c]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto blocked = c.make(ex);
      auto task = spawn(ex, blocked.wait);
      // Without this the abort could arrive before the task had reached its wait, and the case
      // would not test a parked waiter.
      co_await settle(task.get_executor());
      if (blocked.while_waiting) co_await blocked.while_waiting();
      // Shows that the step really blocked; a wait that went straight through would make the rest
      // of the case meaningless.
      EXPECT_FALSE(task.is_finished());
      task.abort();
      // failure_of yields cancelled only for operation_aborted together with a requested abort, so
      // a primitive that ended its wait with another error would show up here as a panic.
      EXPECT_EQ(co_await task.join(), std::unexpected(JoinError::cancelled()));
      if (blocked.afterwards) co_await blocked.afterwards();
    });
  }
}

}  // namespace
}  // namespace tarnix::base
