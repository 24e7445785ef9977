#include "core/proxy/rate_limited_stream.hpp"

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Downloads through the limiter run at its rate: over each second of the
// clock about one second's worth of bytes arrives (one read of slack either
// way), while writes pass at once.
TEST(RateLimitedStream, ReadsFollowTheRateWritesDoNot) {
  constexpr std::size_t kRate = 16 * 1024;
  constexpr std::size_t kChunk = 4096;
  constexpr int kSeconds = 6;
  std::vector<test::script::Step> steps;
  steps.push_back(test::script::Write{base::Bytes(100000, 0x55)});
  for (std::size_t i = 0; i < kRate * (kSeconds + 10) / kChunk; ++i)
    steps.push_back(test::script::Read{base::Bytes(kChunk, 0xaa)});
  auto clock = std::make_shared<base::ManualClock>();
  RateLimitedStream stream(std::make_unique<test::ScriptedStream>(std::move(steps)),
                           std::make_shared<base::RateLimiter>(kRate, clock));

  std::atomic<std::size_t> delivered{0};
  std::vector<std::size_t> per_second;
  base::testing::run_async(
      [&]() -> asio::awaitable<void> {
        const base::Bytes upload(100000, 0x55);
        std::size_t written = 0;
        while (written < upload.size()) {
          auto n = co_await stream.write_some(base::ByteSpan(upload).subspan(written));
          EXPECT_TRUE(n);
          written += *n;
        }  // no clock movement needed for the upload

        auto ex = co_await asio::this_coro::executor;
        auto reader = [&]() -> asio::awaitable<void> {
          base::Bytes buf(kChunk);
          for (;;) {
            auto n = co_await stream.read_some(buf);
            if (!n || *n == 0) co_return;
            delivered += *n;
          }
        };
        auto task = base::spawn(ex, reader());
        // Each time the reader waits for the limiter, one more second passes.
        std::size_t before = 0;
        for (int second = 0; second <= kSeconds; ++second) {
          co_await clock->wait_for_sleepers(1);
          per_second.push_back(delivered - before);
          before = delivered;
          clock->advance(1s);
        }
        task.abort();
        (void)co_await task.join();
      },
      1);
  // The first entry is the burst before the clock moved.
  for (std::size_t i = 1; i < per_second.size(); ++i) {
    EXPECT_GE(per_second[i], kRate - kChunk) << "second " << i;
    EXPECT_LE(per_second[i], kRate + kChunk) << "second " << i;
  }
}

}  // namespace
}  // namespace tarnix::core::proxy
