// Pooled XHTTP connections against the XHTTP test server, on a manual clock:
// how many connections the xmux limits open and reuse, rotation by age, and
// the keep-alive that marks a connection whose PINGs go unanswered.
#include "core/relay/xhttp_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "async_test_support.hpp"
#include "relay_test_support.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/test_pki.hpp"
#include "xhttp_test_server.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::XhttpTestServer;

class XhttpPool : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::xhttp_test_pki();
    context_->clock = clock_;
  }

  // One session through the pool, carrying `size` bytes both ways.
  asio::awaitable<bool> session(XhttpPoolRegistry& registry, const config::XhttpRelay& relay,
                                std::size_t size = 20000) {
    const RelayConnectOptions options{.context = context_};
    auto pooled = co_await connect_pooled_xhttp(registry, relay, options, 7);
    EXPECT_TRUE(pooled) << pooled.error().display();
    if (!pooled) co_return false;
    EXPECT_TRUE(pooled->info.local_addr);
    co_return co_await testing::echo_then_finish(pooled->stream, size);
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<LeafContext> context_ = testing::make_context();
};

int accepted(const XhttpTestServer& server) {
  return test::count_of(server.log(), " accepted");
}

TEST_F(XhttpPool, LimitsDecideWhenConnectionsOpen) {
  const struct {
    const char* name;
    config::XmuxSpec xmux;
    int sessions;
    int connections;
  } cases[] = {
      {"max connections 2", {.max_connections = 2}, 5, 2},
      {"reuse limit 1", {.c_max_reuse_times = 1}, 3, 3},
      {"reuse limit 2", {.max_connections = 1, .c_max_reuse_times = 2}, 4, 2},
      {"request limit 1", {.max_connections = 1, .h_max_request_times = 1}, 3, 3},
      {"max connections 0", {.max_connections = 0}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpTestServer server(testing::xhttp_test_pki());
    ASSERT_TRUE(server.ready()) << server.log();
    config::XhttpRelay relay = server.relay("stream-one");
    relay.xmux = c.xmux;
    run_async([&]() -> asio::awaitable<void> {
      XhttpPoolRegistry registry;
      for (int i = 0; i < c.sessions; ++i)
        EXPECT_TRUE(co_await session(registry, relay));
    });
    EXPECT_EQ(accepted(server), c.connections) << server.log();
  }
}

// Under MaxConcurrency 1 two sessions at once need two connections; once
// they ended, a third takes one of them.
TEST_F(XhttpPool, ConcurrencyLimitCountsLiveSessions) {
  XhttpTestServer server(testing::xhttp_test_pki());
  ASSERT_TRUE(server.ready()) << server.log();
  config::XhttpRelay relay = server.relay("stream-up");
  relay.xmux = config::XmuxSpec{.max_concurrency = 1};
  run_async([&]() -> asio::awaitable<void> {
    XhttpPoolRegistry registry;
    {
      const RelayConnectOptions options{.context = context_};
      auto first = co_await connect_pooled_xhttp(registry, relay, options, 7);
      auto second = co_await connect_pooled_xhttp(registry, relay, options, 7);
      EXPECT_TRUE(first && second);
      if (!first || !second) co_return;
      EXPECT_TRUE(co_await testing::echo_then_finish(first->stream, 5000));
      EXPECT_TRUE(co_await testing::echo_then_finish(second->stream, 5000));
    }
    EXPECT_TRUE(co_await session(registry, relay));
  });
  EXPECT_EQ(accepted(server), 2) << server.log();
}

// A server that goes away after the first request: the session already on
// the connection goes on to its end, and the next one opens a new
// connection instead of being refused on the old one.
TEST_F(XhttpPool, GoawayRetiresTheConnection) {
  XhttpTestServer server(testing::xhttp_test_pki(), {"--fault", "goaway-after=1"});
  ASSERT_TRUE(server.ready()) << server.log();
  config::XhttpRelay relay = server.relay("stream-one");
  relay.xmux = config::XmuxSpec{.max_connections = 1};
  run_async([&]() -> asio::awaitable<void> {
    XhttpPoolRegistry registry;
    const RelayConnectOptions options{.context = context_};
    auto first = co_await connect_pooled_xhttp(registry, relay, options, 7);
    EXPECT_TRUE(first);
    if (!first) co_return;
    // The GOAWAY goes out before the first byte of the answer, so it has
    // arrived once the echo is back.
    EXPECT_TRUE(co_await testing::echo_then_finish(first->stream, 100000));
    EXPECT_TRUE(co_await session(registry, relay));
  });
  EXPECT_NE(server.log().find("fault: goaway"), std::string::npos) << server.log();
  EXPECT_EQ(accepted(server), 2) << server.log();
}

TEST_F(XhttpPool, OldConnectionsAreNotHandedOut) {
  XhttpTestServer server(testing::xhttp_test_pki());
  ASSERT_TRUE(server.ready()) << server.log();
  config::XhttpRelay relay = server.relay("stream-one");
  relay.xmux = config::XmuxSpec{.max_connections = 1, .h_max_reusable_secs = 10};
  run_async([&]() -> asio::awaitable<void> {
    XhttpPoolRegistry registry;
    EXPECT_TRUE(co_await session(registry, relay));
    clock_->advance(std::chrono::seconds(10));  // exactly the limit: still reused
    EXPECT_TRUE(co_await session(registry, relay));
    clock_->advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await session(registry, relay));
  });
  EXPECT_EQ(accepted(server), 2) << server.log();
}

// A server that answers no PING: the entry is marked closed one period after
// the PING went out, and the next session opens a new connection. One that
// answers keeps its connection.
TEST_F(XhttpPool, UnansweredKeepAliveRetiresTheConnection) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "ignored");
    XhttpTestServer server(
        testing::xhttp_test_pki(),
        answers ? std::vector<std::string>{} : std::vector<std::string>{"--fault", "ignore-ping"});
    ASSERT_TRUE(server.ready()) << server.log();
    config::XhttpRelay relay = server.relay("stream-one");
    relay.xmux = config::XmuxSpec{.max_connections = 1, .h_keep_alive_period = 5};
    run_async([&]() -> asio::awaitable<void> {
      XhttpPoolRegistry registry;
      EXPECT_TRUE(co_await session(registry, relay));
      // The keep-alive's wait: the PING goes out.
      co_await clock_->wait_for_sleepers(1);
      clock_->advance(std::chrono::seconds(5));
      asio::steady_timer pause(co_await asio::this_coro::executor);
      if (!answers) {
        // Its wait for the acknowledgement runs out.
        while (server.log().find("ping ignored") == std::string::npos) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_await clock_->wait_for_sleepers(1);
        clock_->advance(std::chrono::seconds(5));
        while (clock_->sleepers() != 0) {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::use_awaitable);
        }
        // The timed-out wait resumes the keep-alive, which marks the entry.
        pause.expires_after(std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
      } else {
        // The acknowledgement comes back in real time.
        pause.expires_after(std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(co_await session(registry, relay));
    });
    EXPECT_EQ(accepted(server), answers ? 1 : 2) << server.log();
    if (!answers) EXPECT_NE(server.log().find("ping ignored"), std::string::npos);
  }
}

// With a download record the GET goes on a pooled connection to the
// record's address and the upload on one to the relay's; the server ties
// them together by the session id.
TEST_F(XhttpPool, DownloadSplitGoesToItsOwnAddress) {
  XhttpTestServer server(testing::xhttp_test_pki(), {}, 0, 2);
  ASSERT_TRUE(server.ready()) << server.log();
  const auto ports = server.ports();
  ASSERT_EQ(ports.size(), 2u);
  for (const char* mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    config::XhttpRelay relay = server.relay(mode);
    relay.sc_min_posts_interval_ms = 0;  // no gap to wait for on the manual clock
    config::XhttpDownloadSpec download;
    download.addr = Address::ip(boost::asio::ip::make_address("127.0.0.1"), ports[1]);
    download.host = "down.test";
    download.inner = config::XhttpTls{.sni = "relay.test",
                                      .inner = config::TcpRecord{Address::ip(
                                          boost::asio::ip::make_address("127.0.0.1"), ports[1])}};
    relay.download = download;
    run_async([&]() -> asio::awaitable<void> {
      XhttpPoolRegistry registry;
      EXPECT_TRUE(co_await session(registry, relay, 1 << 20));
    });
  }
  const std::string report = server.report_with("\"kind\": \"packet\"");
  const std::string down_port = "\"port\": " + std::to_string(ports[1]);
  const std::string up_port = "\"port\": " + std::to_string(ports[0]);
  std::istringstream lines(report);
  int gets = 0, uploads = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"kind\": \"get\"") != std::string::npos) {
      ++gets;
      EXPECT_NE(line.find(down_port), std::string::npos) << line;
    } else if (line.find("\"kind\": \"up\"") != std::string::npos ||
               line.find("\"kind\": \"packet\"") != std::string::npos) {
      ++uploads;
      EXPECT_NE(line.find(up_port), std::string::npos) << line;
    }
  }
  EXPECT_EQ(gets, 2) << report;
  EXPECT_GE(uploads, 2) << report;
}

TEST_F(XhttpPool, BadXmuxMakesNoPool) {
  XhttpPoolRegistry registry;
  auto pool = registry.pool_for(
      1, XhttpPoolKind::Main, config::XmuxSpec{.max_concurrency = 1, .max_connections = 1}, clock_);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(),
            "parse config from outbound config err:xmux: max_concurrency and max_connections are "
            "mutually exclusive");
  auto good = registry.pool_for(1, XhttpPoolKind::Main, std::nullopt, clock_);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->limits().max_connections, 3u);
  EXPECT_NE(registry.pool_for(1, XhttpPoolKind::Download, std::nullopt, clock_)->get(),
            good->get());
}

}  // namespace
}  // namespace tarnix::core::relay
