#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/channel.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using testing::run_async;
using testing::settle;

// On one thread, so the order in which sleepers resume is the order in which
// advance() released them.
TEST(ManualClock, AdvanceWakesDueSleepersInDeadlineOrder) {
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ManualClock clock;
        std::vector<std::string> woke;
        std::vector<Task<>> sleepers;
        const struct {
          const char* name;
          Clock::duration after;
        } plan[] = {{"30s", 30s}, {"10s first", 10s}, {"20s", 20s}, {"10s second", 10s}};
        for (const auto& p : plan) {
          sleepers.push_back(spawn(ex, [&clock, &woke, p]() -> awaitable<void> {
            co_await clock.sleep_for(p.after);
            woke.push_back(p.name);
          }));
        }
        co_await clock.wait_for_sleepers(4);

        clock.advance(15s);
        EXPECT_EQ(clock.sleepers(), 2u);
        clock.advance(15s);  // 20 s and 30 s are both due now
        EXPECT_EQ(clock.sleepers(), 0u);
        for (auto& s : sleepers)
          EXPECT_TRUE(co_await s.join());
        EXPECT_EQ(woke, (std::vector<std::string>{"10s first", "10s second", "20s", "30s"}));
        EXPECT_EQ(clock.now(), Clock::time_point{} + 30s);
      },
      1);
}

// An idle rule as a connection would have it: give up after 30 s without a
// message. On a ManualClock the whole test takes milliseconds.
awaitable<int> relay_until_idle(Clock& clock, Receiver<int>& input, Sender<int>& relayed) {
  int count = 0;
  for (;;) {
    auto next = co_await with_timeout(clock, 30s, input.receive());
    if (!next || !*next) co_return count;
    ++count;
    co_await relayed.send(**next);
  }
}

TEST(ManualClock, ThirtySecondIdleRuleRunsInMilliseconds) {
  run_async([]() -> awaitable<void> {
    ManualClock clock;
    auto [in_tx, in_rx] = make_channel<int>(1);
    auto [out_tx, out_rx] = make_channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    auto relay = spawn(ex, [&]() { return relay_until_idle(clock, in_rx, out_tx); });

    for (int message = 0; message < 3; ++message) {
      co_await clock.wait_for_sleepers(1);
      clock.advance(29s);
      EXPECT_EQ(clock.sleepers(), 1u);  // 29 s of silence is still fine
      EXPECT_EQ(in_tx.try_send(message), TrySend::ok);
      EXPECT_EQ(co_await out_rx.receive(), message);
    }
    co_await clock.wait_for_sleepers(1);
    clock.advance(30s);
    EXPECT_EQ(co_await relay.join(), 3);

    // The receive cut short by the timeout left nothing behind to swallow a
    // later value.
    EXPECT_EQ(in_tx.try_send(9), TrySend::ok);
    EXPECT_EQ(in_rx.try_receive(), 9);
  });
}

// The value and the timeout arrive in the same step of the waiting task's
// strand: the value wins.
TEST(WithTimeout, ValueArrivingWithTheTimeoutIsReturned) {
  run_async([]() -> awaitable<void> {
    ManualClock clock;
    auto [tx, rx] = make_channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    auto waiter = spawn(ex, [&]() { return with_timeout(clock, 5s, rx.receive()); });
    co_await clock.wait_for_sleepers(1);
    co_await settle(waiter.get_executor());
    clock.advance(5s);
    EXPECT_EQ(tx.try_send(4), TrySend::ok);
    auto joined = co_await waiter.join();
    EXPECT_TRUE(joined && *joined && **joined == 4);
  });
}

TEST(WithTimeout, VoidOperationsAndErrors) {
  run_async([]() -> awaitable<void> {
    ManualClock clock;
    Notify notify;
    auto ex = co_await asio::this_coro::executor;

    auto timed_out = spawn(ex, [&]() { return with_timeout(clock, 1s, notify.notified()); });
    co_await clock.wait_for_sleepers(1);
    clock.advance(1s);
    auto joined = co_await timed_out.join();
    EXPECT_TRUE(joined && *joined == std::unexpected(TimedOut{}));
    notify.notify_one();
    EXPECT_TRUE(notify.try_notified());  // not taken by the cancelled waiter

    notify.notify_one();
    auto in_time = co_await with_timeout(clock, 1s, notify.notified());
    EXPECT_TRUE(in_time.has_value());

    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("refused");
      co_return 0;
    };
    EXPECT_THROW(co_await with_timeout(clock, 1s, failing()), std::runtime_error);
    EXPECT_EQ(TimedOut{}.text(), "operation timed out");
  });
}

TEST(Ticker, TicksEveryIntervalAndDelaysMissedTicks) {
  run_async([]() -> awaitable<void> {
    ManualClock clock;
    auto [tx, rx] = make_channel<Clock::duration>(1);
    auto ex = co_await asio::this_coro::executor;
    auto ticks = spawn(ex, [&]() -> awaitable<void> {
      Ticker ticker(clock, 10s);
      for (int i = 0; i < 3; ++i) {
        co_await ticker.tick();
        co_await tx.send(clock.now() - Clock::time_point{});
      }
    });

    co_await clock.wait_for_sleepers(1);
    clock.advance(10s);
    EXPECT_EQ(co_await rx.receive(), 10s);

    co_await clock.wait_for_sleepers(1);
    clock.advance(35s);  // the ticks due at 20 s, 30 s and 40 s were missed
    EXPECT_EQ(co_await rx.receive(), 45s);

    co_await clock.wait_for_sleepers(1);
    clock.advance(9s);
    EXPECT_EQ(clock.sleepers(), 1u);  // no burst: next is due at 55 s
    clock.advance(1s);
    EXPECT_EQ(co_await rx.receive(), 55s);
    EXPECT_TRUE(co_await ticks.join());
  });
}

TEST(SteadyClock, SleepsAtLeastTheDuration) {
  run_async([]() -> awaitable<void> {
    SteadyClock clock;
    const auto start = clock.now();
    co_await clock.sleep_for(2ms);
    EXPECT_GE(clock.now() - start, 2ms);
    auto in_time = co_await with_timeout(clock, 1h, clock.sleep_for(1ms));
    EXPECT_TRUE(in_time.has_value());
  });
}

awaitable<void> done_at_once() {
  co_return;
}

// The quiet wait: true once the deadline is reached, false without an
// exception when it is cancelled first (as a timer that loses a race is),
// while sleep_until still throws operation_aborted.
TEST(Clock, WaitUntilReportsCancellationWithoutThrowing) {
  run_async([]() -> awaitable<void> {
    SteadyClock steady;
    ManualClock manual;
    for (Clock* clock : {static_cast<Clock*>(&steady), static_cast<Clock*>(&manual)}) {
      EXPECT_TRUE(co_await clock->wait_until(clock->now()));
      auto ex = co_await asio::this_coro::executor;
      auto [order, wait_error, reached, sleep_error, done_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, clock->wait_until(clock->now() + 1h), asio::deferred),
              asio::co_spawn(ex, clock->sleep_until(clock->now() + 1h), asio::deferred),
              asio::co_spawn(ex, done_at_once(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      EXPECT_FALSE(wait_error);
      EXPECT_FALSE(reached);
      EXPECT_TRUE(sleep_error);
      EXPECT_FALSE(done_error);
    }
  });
}

}  // namespace
}  // namespace tarnix::base
