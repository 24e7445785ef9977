// The packet-up uploader against the XHTTP test server, on a manual clock:
// batches as large as the queued chunks allow up to sc_max_each_post_bytes,
// the gap between POST starts, and the 16-POST window behind a POST the
// server never answers.
#include <gtest/gtest.h>

#include <csignal>

#include "async_test_support.hpp"
#include "core/relay/xhttp_pool.hpp"
#include "relay_test_support.hpp"
#include "xhttp_test_server.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::XhttpTestServer;

class XhttpPacketUp : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::xhttp_test_pki();
    context_->clock = clock_;
  }

  // A packet-up relay with these batch settings and no keep-alive (whose
  // PINGs would sleep on the clock too).
  static config::XhttpRelay relay(const XhttpTestServer& server, std::uint32_t max_post,
                                  std::uint32_t gap_ms) {
    config::XhttpRelay relay = server.relay("packet-up");
    relay.sc_max_each_post_bytes = max_post;
    relay.sc_min_posts_interval_ms = gap_ms;
    relay.xmux = config::XmuxSpec{.h_keep_alive_period = -1};
    return relay;
  }

  // The report once it holds `needle`, polled on the real clock.
  static asio::awaitable<std::string> report_holding(const XhttpTestServer& server,
                                                     std::string_view needle) {
    base::SteadyClock clock;
    std::string report;
    for (int i = 0; i < 1000; ++i) {
      report = server.report_with(needle, 0);
      if (report.find(needle) != std::string::npos) break;
      co_await clock.sleep_for(std::chrono::milliseconds(10));
    }
    co_return report;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<LeafContext> context_ = testing::make_context();
};

TEST_F(XhttpPacketUp, BatchesKeepTheSizeLimitAndTheGap) {
  XhttpTestServer server(testing::xhttp_test_pki());
  ASSERT_TRUE(server.ready()) << server.log();
  run_async([&]() -> asio::awaitable<void> {
    XhttpPoolRegistry registry;
    const RelayConnectOptions options{.context = context_};
    auto session = co_await connect_pooled_xhttp(registry, relay(server, 1000, 50), options, 7);
    EXPECT_TRUE(session) << session.error().display();
    if (!session) co_return;
    const base::Bytes chunk(400, 5);
    // The first chunk goes at once, alone.
    EXPECT_TRUE(co_await base::write_all(session->stream, chunk));
    std::string report = co_await report_holding(server, "\"packet\": 0, \"bytes\": 400");
    EXPECT_NE(report.find("\"packet\": 0, \"bytes\": 400"), std::string::npos) << report;
    // Three more wait for the gap; then two join (800), the third would pass
    // 1000 and opens the next batch, one gap later.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(co_await base::write_all(session->stream, chunk));
    co_await clock_->wait_for_sleepers(1);
    EXPECT_EQ(server.report_with("\"packet\"", 0).find("\"packet\": 1"), std::string::npos);
    clock_->advance(std::chrono::milliseconds(50));
    report = co_await report_holding(server, "\"packet\": 1, \"bytes\": 800");
    EXPECT_NE(report.find("\"packet\": 1, \"bytes\": 800"), std::string::npos) << report;
    co_await clock_->wait_for_sleepers(1);
    clock_->advance(std::chrono::milliseconds(49));
    EXPECT_EQ(server.report_with("\"packet\"", 0).find("\"packet\": 2"), std::string::npos);
    clock_->advance(std::chrono::milliseconds(1));
    report = co_await report_holding(server, "\"packet\": 2, \"bytes\": 400");
    EXPECT_NE(report.find("\"packet\": 2, \"bytes\": 400"), std::string::npos) << report;
    base::Bytes echoed(1600);
    EXPECT_TRUE(co_await base::read_exact(session->stream, echoed));
    EXPECT_EQ(echoed, base::Bytes(1600, 5));
  });
}

// POST 0 is never answered: POSTs 1 to 15 go out and are answered, the 17th
// (seq 16) waits for the window to move past 0.
TEST_F(XhttpPacketUp, WindowStopsSixteenPostsAfterTheOldestUnanswered) {
  XhttpTestServer server(testing::xhttp_test_pki(), {"--fault", "hold-post=0"});
  ASSERT_TRUE(server.ready()) << server.log();
  run_async([&]() -> asio::awaitable<void> {
    XhttpPoolRegistry registry;
    const RelayConnectOptions options{.context = context_};
    auto session = co_await connect_pooled_xhttp(registry, relay(server, 100, 0), options, 7);
    EXPECT_TRUE(session) << session.error().display();
    if (!session) co_return;
    const base::Bytes chunk(100, 6);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(co_await base::write_all(session->stream, chunk));
    std::string report = co_await report_holding(server, "\"packet\": 15,");
    EXPECT_NE(report.find("\"packet\": 15,"), std::string::npos) << report;
    base::SteadyClock real;
    co_await real.sleep_for(std::chrono::milliseconds(200));
    report = server.report_with("\"packet\"", 0);
    EXPECT_EQ(report.find("\"seq\": 16"), std::string::npos) << report;
    // The held POST would keep its connection (and this run) alive.
    server.signal(SIGTERM);
  });
}

}  // namespace
}  // namespace tarnix::core::relay
