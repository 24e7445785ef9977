/*
 * Checks the limiter's arithmetic and pacing against a ManualClock, so time moves only when a test
 * advances it and the expected waits are exact. A request either passes, shown by an empty Wait,
 * or is refused with the time until it could pass. One unit costs one emission interval, and the
 * burst equals one second's worth of units. The last test drives the sleeping acquire through the
 * same clock.
 */
#include "base/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Wait = std::optional<RateLimiter::Duration>;

// A positive ratelimit is multiplied by 1,048,576 and capped at the largest 32-bit value: 4095
// gives 4,293,918,720, which still fits. Absent, zero and negative values mean no limit, so
// for_ratelimit returns null.
TEST(RateLimiter, RateOfTheOutboundRecord) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const struct {
    std::optional<std::int32_t> ratelimit;
    std::optional<std::uint32_t> rate;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {std::numeric_limits<std::int32_t>::min(), std::nullopt},
      {1, 1'048'576},
      {4095, 4'293'918'720},
      {4096, kMax},  // 2^32 is one too many
      {std::numeric_limits<std::int32_t>::max(), kMax},
  };
  auto clock = std::make_shared<ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratelimit.value_or(-999));
    EXPECT_EQ(RateLimiter::rate_for(c.ratelimit), c.rate);
    auto limiter = RateLimiter::for_ratelimit(c.ratelimit, clock);
    ASSERT_EQ(limiter != nullptr, c.rate.has_value());
    if (limiter) {
      EXPECT_EQ(limiter->rate(), *c.rate);
    }
  }
}

// The interval is one second divided by the rate, rounded down: 1,000,000,000 / 1,048,576 is
// 953.67, hence 953 ns. Rates above a billion would round to zero and are held at 1 ns; rate 0
// behaves like rate 1.
TEST(RateLimiter, EmissionIntervalIsWholeNanosecondsAtLeastOne) {
  const struct {
    std::uint32_t rate;
    RateLimiter::Duration interval;
  } cases[] = {
      {0, 1s},
      {1, 1s},
      {3, 333'333'333ns},
      {1'048'576, 953ns},
      {1'000'000'000, 1ns},
      {std::numeric_limits<std::uint32_t>::max(), 1ns},
  };
  auto clock = std::make_shared<ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(RateLimiter(c.rate, clock).emission_interval(), c.interval);
  }
}

// 10 units per second: t = 100 ms, burst 10.
TEST(RateLimiter, FullBurstAtCreationThenPacedAtTheEmissionInterval) {
  auto clock = std::make_shared<ManualClock>(Clock::time_point{} + 1h);
  RateLimiter limiter(10, clock);
  EXPECT_EQ(limiter.try_acquire(4), Wait{});
  EXPECT_EQ(limiter.try_acquire(6), Wait{});
  EXPECT_EQ(limiter.try_acquire(1), Wait{100ms});
  EXPECT_EQ(limiter.try_acquire(3), Wait{300ms});  // a refused request takes nothing

  // 250 ms earn two and a half units: two pass, and the half left over shortens the next wait to
  // 50 ms.
  clock->advance(250ms);
  EXPECT_EQ(limiter.try_acquire(2), Wait{});
  EXPECT_EQ(limiter.try_acquire(1), Wait{50ms});
  clock->advance(50ms);
  EXPECT_EQ(limiter.try_acquire(1), Wait{});

  // Idle time builds up no more than the burst.
  clock->advance(1h);
  // The hour would have earned 36,000 units, yet only 10 are there.
  EXPECT_EQ(limiter.try_acquire(10), Wait{});
  EXPECT_EQ(limiter.try_acquire(1), Wait{100ms});
  EXPECT_EQ(limiter.try_acquire(0), Wait{});
}

TEST(RateLimiter, RequestLargerThanTheBurst) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(10, clock);
  // Taking one unit leaves nine, so the full burst is one interval away.
  EXPECT_EQ(limiter.try_acquire(1), Wait{});
  // It waits for the full burst...
  EXPECT_EQ(limiter.try_acquire(25), Wait{100ms});
  clock->advance(100ms);
  EXPECT_EQ(limiter.try_acquire(25), Wait{});
  // ...and what it took beyond the burst is paid for afterwards: 15 units
  // of debt plus one for the next unit.
  EXPECT_EQ(limiter.try_acquire(1), Wait{1600ms});
  // 15 units of debt plus a full burst of 10 make 25 intervals.
  EXPECT_EQ(limiter.try_acquire(25), Wait{2500ms});
  clock->advance(2500ms);
  EXPECT_EQ(limiter.try_acquire(25), Wait{});
}

// Many threads on one limiter, time standing still: exactly the burst passes.
TEST(RateLimiter, ConcurrentRequestsNeverExceedTheBurst) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter limiter(1000, clock);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // 8 threads make 4000 attempts in total, four times the burst.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j)
        if (!limiter.try_acquire(1)) granted.fetch_add(1);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(granted.load(), 1000);
}

TEST(RateLimiter, AcquireSleepsUntilTheUnitsAreFree) {
  testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<ManualClock>();
    RateLimiter limiter(10, clock);
    co_await limiter.acquire(10);  // the burst: no sleep
    EXPECT_EQ(clock->sleepers(), 0u);

    bool done = false;
    auto waiter = spawn(ex, [&]() -> asio::awaitable<void> {
      co_await limiter.acquire(3);
      done = true;
    });
    // The clock may move only once the waiter sleeps; an earlier advance would free units before
    // acquire computed its wait.
    co_await clock->wait_for_sleepers(1);
    clock->advance(299ms);
    co_await testing::settle(waiter.get_executor());
    EXPECT_FALSE(done);
    clock->advance(1ms);
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(done);
    // The woken acquire took its three units, so the limiter is empty again.
    EXPECT_EQ(limiter.try_acquire(1), Wait{100ms});
  });
}

}  // namespace
}  // namespace tarnix::base
