// Tarmux connections and the session pool against the tarmux test server of
// tests/peers on loopback, with the pool's and the sessions' time on a manual
// clock: the unpooled chain, reuse, rotation by count and age, rebuilds after
// the server's faults, the rebuild time limit and the back-off.
#include "core/relay/tarmux_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/relay/relay_connect.hpp"
#include "relay_test_support.hpp"
#include "tarmux_test_server.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::run_async;
using testing::echo_through;
using testing::TarmuxTestServer;

constexpr std::uint64_t kKey = 7;

std::shared_ptr<base::ManualClock> manual_context(std::shared_ptr<LeafContext>& context) {
  auto clock = std::make_shared<base::ManualClock>();
  context = testing::make_context();
  context->clock = clock;
  return clock;
}

// The chain builds a session of its own for one stream; the connection ends
// with that stream. A window below 256 KiB fails before the header is sent.
TEST(TarmuxChain, OneSessionPerStreamAndSettingsCheckedFirst) {
  TarmuxTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const RelayConnectOptions options{.context = testing::make_context()};
  run_async([&]() -> asio::awaitable<void> {
    SocketInfoSlot slot;
    auto stream = co_await connect_relay(server.relay(), options, slot);
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) co_return;
    EXPECT_TRUE(std::holds_alternative<RelayStream::Tarmux>(stream->value()));
    EXPECT_EQ(relay_stream_local_addr(*stream).error().display(),
              "no local_addr for a pooled tarmux session");
    EXPECT_TRUE(co_await echo_through(*stream, 300000));

    config::TarmuxRelay small = server.relay();
    small.max_stream_window_size = 1000;
    auto refused = co_await connect_relay(small, options, slot);
    EXPECT_EQ(refused.error().display(),
              "tarmux: max_stream_window_size must be >= 262144 (256 KiB)");
  });
  // Released with its stream: the server reports the connection's end. The
  // second connection sent nothing and is rejected.
  const std::string reports = server.reports(2);
  EXPECT_EQ(test::count_of(reports, "\"auth\": \"ok\""), 1) << reports;
  EXPECT_EQ(test::count_of(reports, "\"streams\": 1"), 1) << reports;
  EXPECT_EQ(server.accepted(2), 2) << server.log();
}

// Three streams per session and 60 s of age: concurrent first acquisitions
// build one session, the fourth acquisition rotates while the old streams
// keep working, and age alone rotates too (59 s reuses, 60 s does not).
TEST(TarmuxPool, ReusesThenRotatesByCountAndAge) {
  TarmuxTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  config::TarmuxRelay tarmux = server.relay();
  tarmux.max_streams_per_connection = 3;
  tarmux.max_connection_age_secs = 60;
  const config::RelayConfig relay = tarmux;
  std::shared_ptr<LeafContext> context;
  auto clock = manual_context(context);
  run_async([&]() -> asio::awaitable<void> {
    TarmuxPoolRegistry registry;
    auto ex = co_await asio::this_coro::executor;
    const auto slot = registry.slot_for(kKey);
    std::vector<base::Task<base::IoResult<TarmuxChannel>>> firsts;
    for (int i = 0; i < 3; ++i)
      firsts.push_back(base::spawn(ex, acquire_tarmux(registry, relay, *context, kKey)));
    std::vector<TarmuxChannel> old;
    for (auto& task : firsts) {
      auto got = co_await task.join();
      EXPECT_TRUE(got && *got);
      if (got && *got) old.push_back(std::move(**got));
    }
    EXPECT_EQ(slot->builds, 1u);
    EXPECT_EQ(slot->streams_opened, 3u);
    if (old.size() != 3) co_return;
    EXPECT_EQ(old[0].session, old[2].session);

    auto fourth = co_await acquire_tarmux(registry, relay, *context, kKey);
    EXPECT_TRUE(fourth);
    EXPECT_EQ(slot->builds, 2u);
    EXPECT_EQ(slot->streams_opened, 1u);
    EXPECT_NE(fourth->session, old[0].session);
    // The rotated session still carries its streams.
    EXPECT_TRUE(co_await echo_through(old[1].stream, 100000));
    EXPECT_TRUE(co_await echo_through(fourth->stream, 100000));

    clock->advance(59s);
    auto young = co_await acquire_tarmux(registry, relay, *context, kKey);
    EXPECT_TRUE(young);
    EXPECT_EQ(slot->builds, 2u);
    clock->advance(1s);
    auto aged = co_await acquire_tarmux(registry, relay, *context, kKey);
    EXPECT_TRUE(aged);
    EXPECT_EQ(slot->builds, 3u);
    EXPECT_EQ(slot->streams_opened, 1u);
    EXPECT_TRUE(co_await echo_through(aged->stream, 100000));
  });
  // The first session closed with its last stream, the others with the run.
  const std::string reports = server.reports(3);
  EXPECT_EQ(test::count_of(reports, "\"streams\": 3"), 1) << reports;
  EXPECT_EQ(test::count_of(reports, "\"streams\": 2"), 1) << reports;
  EXPECT_EQ(test::count_of(reports, "\"streams\": 1"), 1) << reports;
  EXPECT_EQ(server.accepted(3), 3);
}

// A session the server ends (closed, go-away, a malformed frame, pings left
// unanswered) is replaced by the next acquisition; the failed open is not
// reported.
TEST(TarmuxPool, RebuildsAfterTheServerEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* control;  // the control word, or null
    bool keepalive;       // let the pings go unanswered
    bool echoes;          // the new session's streams work
  };
  const Case cases[] = {
      {"close", {}, "close", false, true},
      {"go-away", {}, "go-away", false, true},
      {"malformed", {"--fault", "malformed=version"}, nullptr, false, false},
      {"no ping reply", {"--fault", "no-ping-reply"}, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarmuxTestServer server(c.args);
    ASSERT_TRUE(server.ready()) << server.log();
    const config::RelayConfig relay = server.relay();
    std::shared_ptr<LeafContext> context;
    auto clock = manual_context(context);
    run_async([&]() -> asio::awaitable<void> {
      TarmuxPoolRegistry registry;
      const auto slot = registry.slot_for(kKey);
      auto first = co_await acquire_tarmux(registry, relay, *context, kKey);
      EXPECT_TRUE(first);
      if (!first) co_return;
      if (c.echoes) {
        EXPECT_TRUE(co_await echo_through(first->stream, 50000));
      }
      if (c.control) {
        EXPECT_TRUE(server.control(c.control)) << server.log();
      }
      if (c.keepalive) {
        // Pings at 30 s, 60 s; at 90 s the first has waited more than 30 s.
        for (int i = 0; i < 3; ++i) {
          co_await clock->wait_for_sleepers(1);
          clock->advance(30s);
          co_await base::testing::yield();
        }
      }
      co_await first->session->wait_closed();
      auto second = co_await acquire_tarmux(registry, relay, *context, kKey);
      EXPECT_TRUE(second) << second.error().display();
      if (!second) co_return;
      EXPECT_EQ(slot->builds, 2u);
      EXPECT_EQ(slot->streams_opened, 1u);
      if (c.echoes) {
        EXPECT_TRUE(co_await echo_through(second->stream, 50000));
      }
    });
    EXPECT_EQ(server.accepted(2), 2) << server.log();
  }
}

// A server that ends every session at its first stream: the second dead
// session in a row makes the pool wait 1 s before it dials again, the third
// 2 s; acquisitions in between fail at once and connect nothing.
TEST(TarmuxPool, BacksOffWhenSessionsKeepDying) {
  TarmuxTestServer server({"--fault", "close-after=0"});
  ASSERT_TRUE(server.ready()) << server.log();
  const config::RelayConfig relay = server.relay();
  std::shared_ptr<LeafContext> context;
  auto clock = manual_context(context);
  run_async([&]() -> asio::awaitable<void> {
    TarmuxPoolRegistry registry;
    const auto slot = registry.slot_for(kKey);
    // Takes a stream and waits until its session has died.
    auto take = [](TarmuxPoolRegistry& registry, const config::RelayConfig& relay,
                   const LeafContext& context) -> asio::awaitable<std::optional<base::IoError>> {
      auto got = co_await acquire_tarmux(registry, relay, context, kKey);
      if (!got) co_return got.error();
      co_await got->session->wait_closed();
      co_return std::nullopt;
    };
    struct Step {
      std::chrono::seconds advance;
      bool builds;
    };
    // The first dead session is rebuilt at once; then 1 s, then 2 s.
    const Step steps[] = {{0s, true},  {0s, true},  {0s, false}, {1s, true},
                          {0s, false}, {1s, false}, {1s, true}};
    std::uint64_t builds = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      clock->advance(steps[i].advance);
      auto error = co_await take(registry, relay, *context);
      if (steps[i].builds) ++builds;
      EXPECT_EQ(slot->builds, builds) << "step " << i;
      EXPECT_EQ(error.has_value(), !steps[i].builds) << "step " << i;
      if (error) {
        EXPECT_EQ(error->display(), "Session shutdown") << "step " << i;
      }
    }
  });
  EXPECT_EQ(server.accepted(4), 4) << server.log();
}

// A build that has not finished after 5 s fails with the rebuild time limit
// (here a TLS relay that never answers); the next acquisition dials again at
// once, the one after that backs off and fails without dialling.
TEST(TarmuxPool, RebuildTimesOutAndBacksOff) {
  testing::Listener silent;
  config::TarmuxRelay tarmux;
  tarmux.inner =
      config::TlsRecord{.sni = "relay.test", .inner = config::TcpRecord{silent.address()}};
  tarmux.psk = "x";
  const config::RelayConfig relay = tarmux;
  std::shared_ptr<LeafContext> context;
  auto clock = manual_context(context);
  run_async([&]() -> asio::awaitable<void> {
    TarmuxPoolRegistry registry;
    auto ex = co_await asio::this_coro::executor;
    const auto slot = registry.slot_for(kKey);
    for (int round = 0; round < 2; ++round) {
      auto task = base::spawn(ex, acquire_tarmux(registry, relay, *context, kKey));
      co_await clock->wait_for_sleepers(1);
      clock->advance(5s);
      auto got = co_await task.join();
      EXPECT_TRUE(got && !*got);
      if (!got || *got) co_return;
      EXPECT_EQ((*got).error().kind(), base::IoKind::TimedOut);
      EXPECT_EQ((*got).error().display(), "tarmux connection rebuild timed out");
      EXPECT_EQ(slot->session, nullptr);
    }
    auto held_back = co_await acquire_tarmux(registry, relay, *context, kKey);
    EXPECT_EQ(held_back.error().display(), "tarmux connection rebuild timed out");
    EXPECT_EQ(slot->builds, 0u);
    EXPECT_EQ(silent.queued(), 2u);
  });
}

TEST(TarmuxPool, RefusesOtherRelaysAndBadSettings) {
  std::shared_ptr<LeafContext> context;
  manual_context(context);
  TarmuxPoolRegistry registry;
  config::TarmuxRelay small;
  small.max_stream_window_size = 1000;
  const struct {
    config::RelayConfig relay;
    const char* error;
  } cases[] = {
      {config::TcpRecord{}, "acquire_tarmux called on a non-tarmux RelayConfig"},
      {small, "tarmux: max_stream_window_size must be >= 262144 (256 KiB)"},
  };
  run_async([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto got = co_await acquire_tarmux(registry, c.relay, *context, kKey);
      EXPECT_EQ(got.error().display(), c.error);
    }
  });
}

}  // namespace
}  // namespace tarnix::core::relay
