// SOCKS5 datagrams over QUIC through a tarwan tunnel: the tarwan test gateway
// and the SOCKS5-over-QUIC test server of tests/peers run in a namespace of
// the test's own, where the gateway's TUN device hands the tunnel's packets
// to the server on 10.78.0.2 (an address of that namespace's loopback), and
// the server relays to a UDP echo beside it. The test's threads run in that
// namespace too; the tunnel makes its own. Needs root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/outbound/socks5/quic_udp.hpp"
#include "core/relay/quic_endpoint.hpp"
#include "core/relay/tarwan_registry.hpp"
#include "socks5_quic_peer.hpp"
#include "tarwan_test_gateway.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/udp_echo.hpp"

namespace tarnix::core::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Bytes;
using namespace std::chrono_literals;
using relay::testing::TarwanTestGateway;
using testing::numbered_datagram;
using testing::quic_round_trip;

const std::string kServerHost = "10.78.0.2";
const asio::ip::address kServerIp = asio::ip::make_address(kServerHost);

// The gateway, the QUIC server and the servers' address in one namespace.
struct QuicTunnelNetwork {
  std::unique_ptr<test::NetNamespace> ns;
  std::unique_ptr<TarwanTestGateway> gateway;
  std::unique_ptr<testing::Socks5QuicServer> server;

  bool start(std::string* why) {
    ns = test::NetNamespace::create("twq", why);
    if (!ns) return false;
    ns->exec("ip addr add " + kServerHost + "/32 dev lo");
    gateway =
        std::make_unique<TarwanTestGateway>(std::vector<std::string>{"--tun", "tw0"}, ns->name());
    if (!gateway->ready()) {
      *why = "gateway: " + gateway->log();
      return false;
    }
    server = std::make_unique<testing::Socks5QuicServer>(
        std::vector<std::string>{}, "leaf", 0, testing::QuicServerPlace{ns->name(), kServerHost});
    if (!server->ready()) {
      *why = "quic server: " + server->process->log();
      return false;
    }
    return true;
  }
};

class Socks5QuicOverTarwan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    testing::trust_interop_pki();
    std::string why;
    ASSERT_TRUE(network_.start(&why)) << why;
  }

  // Runs `body` inside the namespace with a registry of the test's own, an
  // echo beside the QUIC server and a leaf to the server through the
  // gateway.
  template <class Body>
  void run_inside(Body body) {
    network_.ns->run([&] {
      base::testing::run_async([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto context = std::make_shared<relay::LeafContext>();
        context->tarwan_registry =
            relay::TarwanRegistry::create(std::make_shared<base::SteadyClock>());
        udp::socket echo(executor, udp::endpoint(kServerIp, 0));
        auto echoing = base::spawn(executor, test::udp_echo_loop(echo));
        const config::TarwanLeaf leaf = gateway().leaf(network_.server->address());
        co_await body(*context, leaf, Address::ip(kServerIp, echo.local_endpoint().port()));
        echo.close();
        (void)co_await echoing.join();
      });
    });
  }

  TarwanTestGateway& gateway() { return *network_.gateway; }
  std::string logs() const {
    return "--- gateway:\n" + network_.gateway->log() + "--- quic server:\n" +
           network_.server->process->log();
  }

  // The service's transport settings with an idle time-out that bounds a
  // wait nothing ends, and leaves time for the tunnel's re-login.
  static tls::quic::QuicTransportSettings quick() {
    auto settings = relay::quic_transport_config(std::nullopt);
    settings.idle_timeout = 10s;
    return settings;
  }

  QuicTunnelNetwork network_;
};

TEST_F(Socks5QuicOverTarwan, NumberedDatagramsUpToTheLargestTravelThroughTheTunnel) {
  run_inside([&](relay::LeafContext& context, const config::TarwanLeaf& leaf,
                 const Address& echo) -> asio::awaitable<void> {
    // The endpoint is the tunnel's socket: the server is its peer, and the
    // tunnel's MTU (the leaf's 1400, 1396 on the device) bounds the UDP
    // payload, whatever the caller's MTU says.
    {
      auto endpoint = co_await relay::open_quic_endpoint_on_leaf(context, &leaf, 1227);
      EXPECT_TRUE(endpoint) << endpoint.error().display() << logs();
      if (!endpoint) co_return;
      EXPECT_TRUE(endpoint->socket.through_tunnel());
      EXPECT_EQ(Address(endpoint->remote), network_.server->address());
      EXPECT_EQ(endpoint->max_udp_payload, std::optional<std::uint16_t>(1396 - 28));
    }

    auto path = co_await socks5_quic_udp(context, &leaf, "localhost", std::nullopt, quick());
    EXPECT_TRUE(path) << path.error().display() << logs();
    if (!path) co_return;
    const auto largest = path->connection().max_datagram_size();
    EXPECT_TRUE(largest);
    if (!largest) co_return;
    std::uint8_t seq = 0;
    Bytes buf(65536);
    // The largest payload behind the 10-byte SOCKS5 header to an IPv4 target.
    for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, *largest - 10}) {
      const Bytes out = numbered_datagram(seq++, size);
      auto back = co_await quic_round_trip(*path, echo, out, buf);
      EXPECT_TRUE(back) << size << " bytes: " << back.error().display() << logs();
      if (!back) co_return;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(back->len)), out)
          << size << " bytes";
    }
  });
  // The gateway carried the QUIC packets: the server saw one connection.
  EXPECT_EQ(test::count_of(network_.server->process->log(), " accepted"), 1) << logs();
}

// The errors a user meets: the gateway ends the session and refuses the new
// login, so the tunnel closes under the path, which ends with the tunnel's
// reason; the next path's login is refused before any QUIC packet.
TEST_F(Socks5QuicOverTarwan, ATunnelThatGoesDownEndsThePathAndARefusedLoginTheNext) {
  run_inside([&](relay::LeafContext& context, const config::TarwanLeaf& leaf,
                 const Address& echo) -> asio::awaitable<void> {
    auto path = co_await socks5_quic_udp(context, &leaf, "localhost", std::nullopt, quick());
    EXPECT_TRUE(path) << path.error().display() << logs();
    if (!path) co_return;
    Bytes buf(65536);
    auto back = co_await quic_round_trip(*path, echo, numbered_datagram(0, 100), buf);
    EXPECT_TRUE(back) << back.error().display() << logs();

    const auto executor = co_await asio::this_coro::executor;
    auto waiting = base::spawn(executor, path->recv_from(buf));
    EXPECT_TRUE(gateway().set(R"({"reject": "E_PASS invalid password"})"));
    EXPECT_TRUE(gateway().set(R"({"action": "close", "size": 24})"));
    const std::string refused = fmt::format(
        "tarwan: gateway 127.0.0.1:{} rejected login: E_PASS invalid password (2105: invalid "
        "password)",
        gateway().port());
    // Bounded by the connection's idle time-out, should the tunnel's end
    // go unnoticed (its text would show).
    auto ended = co_await waiting.join();
    EXPECT_TRUE(ended && !*ended) << logs();
    if (ended && !*ended) {
      EXPECT_EQ(ended->error().display(),
                "socks5 udp recv  err:tls_socks5 quic read_datagram: " + refused);
    }
    EXPECT_FALSE(path->carries_datagrams());
    auto sent = path->send_to(echo, numbered_datagram(1, 100));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error().display(),
                "socks5 udp send err:tls_socks5 quic send_datagram: " + refused);
    }

    auto next = co_await socks5_quic_udp(context, &leaf, "localhost", std::nullopt, quick());
    EXPECT_FALSE(next);
    if (!next) {
      EXPECT_EQ(next.error().kind(), base::IoKind::Other);
      EXPECT_EQ(next.error().display(), "tls_socks5 quic endpoint bind: " + refused);
    }
  });
  EXPECT_EQ(test::count_of(network_.server->process->log(), " accepted"), 1) << logs();
}

}  // namespace
}  // namespace tarnix::core::socks5
