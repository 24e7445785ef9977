// The ready-connection cache on a manual clock: queue order, the 20-second
// rule, and what keys a connection.
#include "core/inbound/http/ready_connection_cache.hpp"

#include <gtest/gtest.h>

#include "async_test_support.hpp"

namespace tarnix::core::inbound::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection that is told apart by its number.
class NumberedStream final : public base::ByteStream {
 public:
  explicit NumberedStream(int number) : number(number) {}
  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
    co_return 0;
  }
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    co_return data.size();
  }
  asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
  int number;
};

UpstreamConnection connection(int number) {
  return UpstreamConnection{std::make_unique<NumberedStream>(number)};
}

int number_of(const std::optional<UpstreamConnection>& c) {
  return c ? static_cast<NumberedStream&>(*c->stream).number : 0;
}

const UpstreamKey kPlain{"http", Address::domain("origin.test", 80)};

TEST(ReadyConnectionCache, OldestFirstAndOnlyOnce) {
  auto clock = std::make_shared<base::ManualClock>();
  auto cache = create_ready_connection_cache(clock);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    co_await cache->put(kPlain, connection(2));
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 1);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 2);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 0);
  });
}

TEST(ReadyConnectionCache, KeyedBySchemeAndExactTarget) {
  auto clock = std::make_shared<base::ManualClock>();
  auto cache = create_ready_connection_cache(clock);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    const UpstreamKey tls{"https", kPlain.target};
    const UpstreamKey upper{"http", Address::domain("Origin.test", 80)};
    const UpstreamKey other_port{"http", Address::domain("origin.test", 81)};
    for (const auto& key : {tls, upper, other_port})
      EXPECT_EQ(number_of(co_await cache->take(key)), 0) << key.scheme << " " << key.target;
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 1);
  });
}

TEST(ReadyConnectionCache, ConnectionQueued20SecondsAgoIsDropped) {
  auto clock = std::make_shared<base::ManualClock>();
  auto cache = create_ready_connection_cache(clock);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    clock->advance(10s);
    co_await cache->put(kPlain, connection(2));
    co_await cache->put(kPlain, connection(3));
    clock->advance(10s);
    // 1 is 20 s old: dropped on the way to 2, which is only 10 s old.
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 2);
    clock->advance(19s);
    EXPECT_EQ(co_await cache->queued(kPlain), 1u);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 0);
  });
}

TEST(ReadyConnectionCache, IdleKeyExpiresWithItsQueue) {
  auto clock = std::make_shared<base::ManualClock>();
  auto cache = create_ready_connection_cache(clock);
  const UpstreamKey other{"http", Address::domain("other.test", 80)};
  base::testing::run_async([&]() -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    co_await cache->put(other, connection(2));
    // Looking other up keeps it alive; plain is left alone.
    clock->advance(15s);
    EXPECT_EQ(co_await cache->queued(other), 1u);
    clock->advance(6s);
    EXPECT_EQ(co_await cache->queued(kPlain), 0u);
    EXPECT_EQ(co_await cache->queued(other), 1u);
  });
}

}  // namespace
}  // namespace tarnix::core::inbound::http
