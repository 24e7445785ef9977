/*
 * Checks the life of a spawned task: it ends with a value, a panic made from an exception, or a
 * cancellation, and join reports which. The handle owns the task, so dropping it aborts the task
 * unless it was detached. The JoinFirst tests cover groups of tasks, where the first to end
 * decides and the rest are aborted and awaited. Notify and channels serve to hold tasks at known
 * points, and settle lets a task run up to its wait before the test acts on it.
 */
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <string>

#include "async_test_support.hpp"
#include "base/channel.hpp"
#include "base/join_first.hpp"
#include "base/notify.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_async;
using testing::settle;

TEST(JoinError, Texts) {
  const struct {
    JoinError error;
    std::string text;
  } cases[] = {
      {JoinError::cancelled(), "task was cancelled"},
      {JoinError::panicked("bad frame"), "task panicked: bad frame"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.text(), c.text);
}

TEST(Task, JoinGivesTheValueOrThePanic) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ok = spawn(ex, []() -> awaitable<int> { co_return 42; });
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the plain call instead of the awaited body.
    auto boom = spawn(ex, []() -> awaitable<int> {
      throw std::runtime_error("bad frame");
      co_return 0;
    });
    auto value = co_await ok.join();
    EXPECT_EQ(value, 42);
    auto failure = co_await boom.join();
    EXPECT_EQ(failure, std::unexpected(JoinError::panicked("bad frame")));
    EXPECT_TRUE(ok.is_finished());
  });
}

// A task that waits for an hour and counts how many such tasks are gone.
awaitable<void> parked(std::shared_ptr<std::atomic<int>> gone) {
  // Counting in the destructor covers a normal end and an unwinding by cancellation alike. A body
  // that never started has no Count and adds nothing.
  struct Count {
    std::shared_ptr<std::atomic<int>> gone;
    ~Count() { ++*gone; }
  } count{std::move(gone)};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(JoinFirst, TheFirstTaskToEndDecidesAndAbortAndJoinEndsTheOthers) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gone = std::make_shared<std::atomic<int>>(0);
    Notify go;
    std::vector<Task<void>> tasks;
    tasks.push_back(spawn(ex, parked(gone)));
    tasks.push_back(spawn(ex, [&go]() -> awaitable<void> { co_await go.notified(); }));
    tasks.push_back(spawn(ex, parked(gone)));
    // It does not matter whether the second task waits yet: without a waiter the permit is stored
    // and its wait ends at once.
    go.notify_one();
    // The result is the position of the ended task in the vector, not its value.
    EXPECT_EQ(co_await join_first(tasks), 1u);
    EXPECT_EQ(gone->load(), 0);  // the others run on
    co_await abort_and_join(tasks);
    EXPECT_EQ(gone->load(), 2);
    for (const auto& task : tasks)
      EXPECT_TRUE(task.is_finished());

    // With no tasks the call returns 0 instead of waiting forever, so 0 alone does not prove that
    // a first task ended.
    std::vector<Task<void>> none;
    EXPECT_EQ(co_await join_first(none), 0u);
  });
}

TEST(JoinFirst, CancelledSupervisorStillWaitsForItsTasks) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gone = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<void>> tasks;
    tasks.push_back(spawn(ex, parked(gone)));
    tasks.push_back(spawn(ex, parked(gone)));
    // The vector moves into the supervisor, so the test keeps no handle to the parked tasks and
    // can follow them only through `gone`.
    auto supervisor = spawn(ex, run_until_first_ends(std::move(tasks)));
    co_await settle(supervisor.get_executor());
    supervisor.abort();
    auto ended = co_await supervisor.join();
    EXPECT_EQ(ended, std::unexpected(JoinError::cancelled()));
    // Read right after the join with no further wait: the supervisor may end only after both
    // children have.
    EXPECT_EQ(gone->load(), 2);
  });
}

TEST(Task, JoinAfterTheTaskFinishedAndAbortThenIsANoOp) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, []() -> awaitable<std::string> { co_return "done"; });
    while (!task.is_finished())
      co_await testing::yield();
    // A late abort must not replace the stored result with a cancellation, and repeating it
    // changes nothing.
    task.abort();
    task.abort();
    auto result = co_await task.join();
    EXPECT_EQ(result, "done");
  });
}

// The body catches the cancellation of its wait and tries to go on: every
// further wait throws as well, so the task still ends as cancelled.
TEST(Task, AbortEndsATaskBlockedInAWait) {
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "aborted while waiting" : "aborted before it ran");
    run_async([settled]() -> awaitable<void> {
      Notify never;
      boost::system::error_code first;
      bool timer_threw = false;
      auto ex = co_await asio::this_coro::executor;
      auto task = spawn(ex, [&]() -> awaitable<void> {
        try {
          co_await never.notified();
        } catch (const boost::system::system_error& e) {
          first = e.code();
        }
        try {
          // A timer without an expiry would complete at once, so a throw here can come only from
          // the task's cancelled state.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          timer_threw = true;
        }
        // Nothing catches this third throw. It leaves the body, and join must report it as
        // cancelled, not as a panic.
        co_await never.notified();
      });
      // Without settling, the abort precedes the body's first step. The body must still run and
      // see its first wait throw, since both rounds share the checks below.
      if (settled) co_await settle(task.get_executor());
      task.abort();
      auto result = co_await task.join();
      EXPECT_EQ(result, std::unexpected(JoinError::cancelled()));
      EXPECT_EQ(first, asio::error::operation_aborted);
      EXPECT_TRUE(timer_threw);
      // An aborted wait must also take itself off the waiter list, or a later notify_one would be
      // spent on a dead task.
      EXPECT_EQ(never.waiting(), 0u);
    });
  }
}

// Both tasks wait for `go` and would then send 1. The one whose handle was
// dropped must end without sending; the detached one must go on.
TEST(Task, DroppedHandleAbortsDetachedHandleRuns) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "dropped");
    run_async([detach]() -> awaitable<void> {
      auto [tx, rx] = make_channel<int>(1);
      Notify go;
      {
        auto ex = co_await asio::this_coro::executor;
        auto task = spawn(ex, [tx = std::move(tx), &go]() mutable -> awaitable<void> {
          co_await go.notified();
          co_await tx.send(1);
        });
        co_await settle(task.get_executor());
        // The handle dies at the end of this block, before `go` is notified; detaching first is
        // what keeps the task alive.
        if (detach) task.detach();
      }
      go.notify_one();
      // The task's sender goes with its body, which closes the channel.
      auto first = co_await rx.receive();
      if (detach) {
        EXPECT_EQ(first, 1);
        // The empty result means that the body has released its sender, and so is past its use of
        // `go`, which lives in this frame.
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
      } else {
        EXPECT_EQ(first, std::nullopt);
      }
    });
  }
}

// A child spawned with its parent's executor must not be nested on the
// parent's strand, where it could only run between the parent's steps.
TEST(Task, SpawnFromATaskGetsASiblingStrand) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto parent = spawn(ex, []() -> awaitable<bool> {
      auto own = co_await asio::this_coro::executor;
      auto* own_strand = own.target<asio::strand<asio::any_io_executor>>();
      // If the executor is not a strand the question cannot be answered; true makes the test fail
      // rather than pass unchecked.
      if (!own_strand) co_return true;
      // The pointer refers to `own` in the parent's frame, which stays alive because the parent
      // awaits the child below.
      auto child = spawn(own, [own_strand]() -> awaitable<bool> {
        co_return own_strand->running_in_this_thread();
      });
      auto inside_parent = co_await child.join();
      // A child that failed counts as nested too, so only a clean false passes.
      co_return !inside_parent || *inside_parent;
    });
    EXPECT_EQ(co_await parent.join(), false);
  });
}

}  // namespace
}  // namespace tarnix::base
