// A session against the tarmux test server of tests/peers (written apart
// from this code) on loopback: the chain header with two route keys, streams
// relayed by the server to a local echo origin and compared by hash, and the
// server's malformed frames ending the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/relay/tarmux/chain_header.hpp"
#include "core/relay/tarmux/tarmux_session.hpp"
#include "tarmux_peer.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SOURCE_DIR
#error "TARNIX_SOURCE_DIR must name the source tree"
#endif

namespace tarnix::core::tarmux {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::vector<std::string> kRoute = {"hop-a", "hop-b"};
constexpr std::string_view kPsk = "interop-psk";

// The test server, relaying every stream to `backend`.
relay::testing::TarmuxTestServer tarmux_server(std::uint16_t backend,
                                               std::vector<std::string> extra = {}) {
  return relay::testing::TarmuxTestServer(std::move(extra), backend, std::string(kPsk), kRoute);
}

// Connects, writes the chain header and starts a session over the socket.
asio::awaitable<TarmuxSessionRef> connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::use_awaitable);
  auto transport = std::make_unique<testing::SocketStream<tcp::socket>>(std::move(socket));
  const base::Bytes header = build_chain_header(kRoute, kPsk, 64, 512);
  auto written = co_await base::write_all(*transport, header);
  if (!written) throw std::runtime_error(written.error().display());
  auto session = new_tarmux_session(std::move(transport), TarmuxSessionConfig{},
                                    std::make_shared<base::SteadyClock>());
  co_return spawn_tarmux_session(ex, std::move(*session));
}

asio::awaitable<base::IoResult<void>> send_then_finish(TarmuxStream& stream, base::Bytes data) {
  auto written = co_await base::write_all(stream, data);
  if (!written) co_return written;
  co_return co_await stream.shutdown();
}

// Echoes `size` random bytes through one stream; true when they come back whole.
asio::awaitable<bool> echo_through(TarmuxSessionRef session, std::size_t size) {
  auto stream = co_await open_tarmux_stream(session);
  if (!stream) co_return false;
  const base::Bytes data = test::random_bytes(size);
  auto ex = co_await asio::this_coro::executor;
  auto writer = base::spawn(ex, send_then_finish(*stream, data));
  base::Bytes echoed;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    echoed.insert(echoed.end(), buf.begin(), buf.begin() + *n);
  }
  auto wrote = co_await writer.join();
  co_return wrote&&* wrote&& test::sha256_hex(echoed) == test::sha256_hex(data);
}

TEST(TarmuxInterop, StreamsThroughTheServerEchoIntact) {
  test::EchoServer echo;
  auto server = tarmux_server(echo.port());
  ASSERT_TRUE(server.ready()) << server.log();
  base::testing::run_async([](std::uint16_t port) -> asio::awaitable<void> {
    auto session = co_await connect(port);
    auto ex = co_await asio::this_coro::executor;
    // Sizes on both sides of the 256 KiB window.
    const std::vector<std::size_t> sizes = {1, 70000, 262144, 700000, 1500000};
    std::vector<base::Task<bool>> streams;
    for (std::size_t size : sizes)
      streams.push_back(base::spawn(ex, echo_through(session, size)));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      auto ok = co_await streams[i].join();
      EXPECT_TRUE(ok && *ok) << "stream of " << sizes[i] << " bytes";
    }
    auto shut = co_await session->shutdown();
    EXPECT_TRUE(shut);
    co_await session->wait_closed();
  }(server.port()));
  const std::string report = server.reports(1);
  EXPECT_NE(report.find("\"auth\": \"ok\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"route_blocks\": 2"), std::string::npos) << report;
  EXPECT_NE(report.find("\"streams\": 5"), std::string::npos) << report;
  EXPECT_NE(report.find("\"client_go_away\": 0"), std::string::npos) << report;
  EXPECT_NE(report.find("\"protocol_errors\": []"), std::string::npos) << report;
}

// A bad frame from the server ends the session. The stream hands out what
// arrived before it and then sees the end, or the violation when the bad
// frame was its own; it never hands out bytes of the bad frame.
TEST(TarmuxInterop, MalformedServerFramesEndTheSession) {
  struct Case {
    const char* fault;
    std::size_t echoed;   // bytes of ours the server echoes first (at most)
    std::size_t foreign;  // bytes of the server's own before the fault
    const char* error;    // the read's last result: an error text, or "" for the end
  };
  const Case cases[] = {
      {"malformed=version", 0, 0, ""},
      {"malformed=type", 0, 0, ""},
      {"malformed=length", 0, 0, ""},
      {"malformed=window", 0, 1000, "Received window was exceeded"},
      {"close-mid-frame=5000", 5000, 0, ""},
  };
  test::EchoServer echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto server = tarmux_server(echo.port(), {"--fault", c.fault});
    ASSERT_TRUE(server.ready()) << server.log();
    base::testing::run_async([](const Case& c, std::uint16_t port) -> asio::awaitable<void> {
      auto session = co_await connect(port);
      auto stream = co_await open_tarmux_stream(session);
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      const base::Bytes data = test::random_bytes(20000);
      co_await base::write_all(*stream, data);
      co_await session->wait_closed();
      base::Bytes got;
      std::array<std::uint8_t, 4096> buf{};
      std::string last;
      for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n) last = n.error().display();
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      EXPECT_EQ(last, c.error);
      if (c.foreign > 0) {
        EXPECT_EQ(got.size(), c.foreign);
      } else {
        EXPECT_LE(got.size(), c.echoed);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      }
    }(c, server.port()));
  }
}

}  // namespace
}  // namespace tarnix::core::tarmux
