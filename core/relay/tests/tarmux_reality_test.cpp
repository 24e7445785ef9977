// Tarmux over the REALITY layer: the REALITY test server of tests/peers
// relays authenticated clients to the tarmux test server. Pooled streams
// share the one REALITY connection.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "relay_test_support.hpp"
#include "tarmux_pooled_echoes.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/ports.hpp"

#ifndef TARNIX_REALITY_SERVER
#error "TARNIX_REALITY_SERVER must name the REALITY test server"
#endif

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using testing::TarmuxTestServer;

// The server gets this private key on its command line, and the test reads the matching public key
// from the server's log, so the two cannot drift apart.
constexpr const char* kServerKey =
    "6868686868686868686868686868686868686868686868686868686868686868";
constexpr const char* kShortId = "0123abcd";

TEST(TarmuxOverReality, PooledStreamsShareOneConnection) {
  TarmuxTestServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  test::TempDir dir;
  const std::uint16_t port = test::free_loopback_port();
  test::PeerProcess reality(
      {TARNIX_REALITY_SERVER, "--listen", "127.0.0.1:" + std::to_string(port), "--private-key",
       kServerKey, "--short-id", kShortId, "--relay", "127.0.0.1:" + std::to_string(server.port())},
      dir / "reality.log");
  // The log is copied once, just below, so it must already hold the public_key line by the time
  // "listening " shows up.
  ASSERT_TRUE(reality.wait_log("listening ")) << reality.log();
  const std::string log = reality.log();
  const auto at = log.find("public_key ");
  ASSERT_NE(at, std::string::npos) << log;

  config::RealityRecord record;
  record.sni = "localhost";
  // "public_key " is 11 characters long, so the key starts at at + 11 and runs to the line's end:
  // with at = 20 and the newline at 60, 60 - 20 - 11 = 29 characters are taken.
  record.public_key = log.substr(at + 11, log.find('\n', at) - at - 11);
  record.short_id = kShortId;
  record.inner = config::TcpRecord{Address::ip(asio::ip::make_address("127.0.0.1"), port)};
  config::TarmuxRelay tarmux = server.relay();
  // Replaces the plain TCP layer that points straight at the tarmux server; psk and route stay as
  // server.relay() set them.
  tarmux.inner = record;
  const config::RelayConfig relay = tarmux;
  const auto context = testing::make_context();
  base::testing::run_async([&]() -> asio::awaitable<void> {
    TarmuxPoolRegistry registry;
    const std::vector<std::size_t> sizes = {1000, 300000, 900000};
    EXPECT_EQ(co_await testing::pooled_echoes(registry, relay, *context, sizes), 3u);
    EXPECT_EQ(registry.slot_for(1)->builds, 1u);
  });
  // A connection is reported only once it has ended, so this comes after the coroutine, whose
  // registry is gone by now.
  const std::string reports = server.reports(1);
  EXPECT_EQ(server.accepted(), 1) << server.log();
  EXPECT_NE(reports.find("\"streams\": 3,"), std::string::npos) << reports;
}

}  // namespace
}  // namespace tarnix::core::relay
