#include "core/runtime/ping_task.hpp"

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;

class LineSink final : public OutputSink {
 public:
  asio::awaitable<void> emit_event(CoreEvent event) override {
    lines.push_back(event_line(event));
    co_return;
  }
  asio::awaitable<std::expected<void, CoreError>> on_registered() override {
    co_return std::expected<void, CoreError>{};
  }
  std::vector<std::string> lines;
};

// A line whose server cannot be reached reports -1, once, under its tag;
// the probe host is never looked up (it goes to the outbound unresolved).
TEST(PingTask, FailedProbeReportsMinusOne) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const std::uint16_t closed = test::free_loopback_port();
  ResolvedOutbound outbound;
  outbound.relay = config::TcpRecord{Address::ip(loopback, closed)};
  outbound.stream = resolved::Socks5{.relay = outbound.relay};
  auto context = std::make_shared<app::AppContext>();
  auto sink = std::make_shared<LineSink>();
  base::testing::run_async([&]() -> asio::awaitable<void> {
    co_await ping_task("line-1", outbound, context, sink, "probe.test");
  });
  EXPECT_EQ(sink->lines, std::vector<std::string>{"Ping tag:line-1,delay:-1|"});
}

}  // namespace
}  // namespace tarnix::core
