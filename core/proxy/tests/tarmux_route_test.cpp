// Proxied connections over a pooled tarmux session: the tarmux test server of
// tests/peers relays every stream to a real proxy server (ss-server,
// microsocks for SOCKS5, v2ray for VLESS), which connects to an echo origin
// on loopback.
// Concurrent connections of one outbound share one session; the data comes
// back whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/proxy/auto_proxy.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using relay::testing::TarmuxTestServer;

// Runs one echo test against three proxy backends, each a table entry pairing a server command
// line with the outbound layer that speaks its protocol. For each entry the proxy process starts
// first, then the tarmux server aimed at its port, and the outbound is built from that server's
// relay. Six coroutines then echo through connect_proxied with the same context and outbound, so
// they draw on the same pools. The server's own counts are checked once the coroutines are done.
const ip::address kLoopback = ip::make_address("127.0.0.1");

// The credentials in argv and in layer must agree, since one configures the server and the other
// the client. argv also gets the temp directory because v2ray reads its settings from a file; the
// other two ignore it.
struct Backend {
  const char* name;
  std::function<std::vector<std::string>(std::uint16_t, const test::TempDir&)> argv;
  std::function<ResolvedStream(const config::RelayConfig&)> layer;
};

// Used both in the server's client list and as the outbound's uuid, so the two sides cannot drift
// apart.
constexpr const char* kVlessId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with one VLESS inbound over plain TCP that dials only loopback.
std::vector<std::string> v2ray_argv(std::uint16_t port, const test::TempDir& dir) {
  const std::string config =
      R"({"log":{"loglevel":"info"},"inbounds":[{"listen":"127.0.0.1","port":)" +
      std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kVlessId +
      R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"none"}}],)"
      R"("outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
      R"("routing":{"rules":[{"type":"field","ip":["127.0.0.0/8"],"outboundTag":"direct"},)"
      R"({"type":"field","network":"tcp,udp","outboundTag":"block"}]}})";
  test::write_file(dir / "v2ray.json", config);
  return {"v2ray", "-config", (dir / "v2ray.json").string()};
}

// The password and method must equal the -k and -m arguments of ss-server. The proxy's real port
// is not known here; the tarmux server holds it and relays there.
ResolvedStream shadowsocks_layer(const config::RelayConfig& relay) {
  const auto method = ShadowsocksMethod::Aes128Gcm;
  auto keys = parse_identity_keys(method, "tarmux-pass");
  EXPECT_TRUE(keys);
  return resolved::Shadowsocks{
      .relay = relay,
      .params = {.server = Address::ip(kLoopback, 1),
                 .method = method,
                 .key = keys->key,
                 .identity_keys = std::make_shared<const std::vector<crypto::SecretBytes>>()}};
}

ResolvedStream socks5_layer(const config::RelayConfig& relay) {
  return resolved::Socks5{.relay = relay, .auth = config::Socks5AuthSpec{"mux", "muxpass"}};
}

ResolvedStream vless_layer(const config::RelayConfig& relay) {
  return resolved::Vless{.relay = relay, .uuid = kVlessId};
}

// Context and outbound are held by reference across suspensions, so the caller must keep both
// alive until the task is joined.
asio::awaitable<bool> proxied_echo(const app::AppContext& context, const ResolvedOutbound& outbound,
                                   Address target, std::size_t size) {
  auto stream = co_await connect_proxied(context, outbound, target);
  // ASSERT_TRUE would not compile here, as it expands to a plain return, which a coroutine
  // forbids; hence the separate co_return.
  EXPECT_TRUE(stream) << stream.error().display();
  if (!stream) co_return false;
  co_return co_await relay::testing::echo_then_finish(*stream, size);
}

TEST(TarmuxRoute, ConnectionsShareOnePooledSession) {
  const Backend backends[] = {
      {"shadowsocks",
       [](std::uint16_t port, const test::TempDir&) {
         return std::vector<std::string>{"ss-server",          "-s", "127.0.0.1",   "-p",
                                         std::to_string(port), "-k", "tarmux-pass", "-m",
                                         "aes-128-gcm"};
       },
       shadowsocks_layer},
      {"socks5",
       [](std::uint16_t port, const test::TempDir&) {
         return std::vector<std::string>{
             "microsocks", "-i",  "127.0.0.1", "-p",     std::to_string(port),
             "-u",         "mux", "-P",        "muxpass"};
       },
       socks5_layer},
      {"vless", v2ray_argv, vless_layer},
  };
  test::EchoServer origin;
  for (const Backend& backend : backends) {
    SCOPED_TRACE(backend.name);
    test::TempDir dir;
    const std::uint16_t proxy_port = test::free_loopback_port();
    // Declared after dir, so it is destroyed before the directory that holds its log and config.
    test::PeerProcess proxy(backend.argv(proxy_port, dir), dir / "proxy.log");
    ASSERT_TRUE(proxy.wait_until([&] { return test::loopback_port_open(proxy_port); }))
        << proxy.log();
    TarmuxTestServer server({}, proxy_port);
    ASSERT_TRUE(server.ready()) << server.log();

    ResolvedOutbound outbound;
    outbound.relay = server.relay();
    outbound.stream = backend.layer(outbound.relay);
    outbound.settings_fingerprint = 42;
    auto context = std::make_shared<app::AppContext>();
    // A fresh registry for each backend keeps a session of the previous one from being reused.
    context->pools = std::make_shared<app::PoolRegistries>();
    const Address target = Address::ip(kLoopback, origin.port());
    // The number of entries must match the stream count expected in the report below.
    const std::vector<std::size_t> sizes = {1, 5000, 70000, 300000, 1000000, 2000000};
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<base::Task<bool>> connections;
      // All connections are spawned before the first join, so they overlap; joining inside this
      // loop would run them one by one.
      for (std::size_t size : sizes)
        connections.push_back(base::spawn(ex, proxied_echo(*context, outbound, target, size)));
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto ok = co_await connections[i].join();
        // The first test covers the join itself, the second the echo's result.
        EXPECT_TRUE(ok && *ok) << "connection of " << sizes[i] << " bytes";
      }
      // The session goes with the registry.
      context->pools.reset();
    });
    const std::string reports = server.reports(1);
    // Six connections but one accept: a dial for each connection would give 6.
    EXPECT_EQ(server.accepted(), 1) << server.log();
    EXPECT_NE(reports.find("\"streams\": 6"), std::string::npos) << reports;
  }
}

}  // namespace
}  // namespace tarnix::core::proxy
