// The QUIC endpoint's MTU rules (a caller's, a tunnel's), its transport
// settings and the opening of its socket (names through the context's
// resolver, the rule checked against the resolved family).
#include "core/relay/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

#include "async_test_support.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace ip = boost::asio::ip;
using base::testing::run_async;

// Checks how the QUIC endpoint turns an MTU into a UDP payload size. The table tests call the pure
// rules directly: the IP and UDP headers come off the MTU, and what is left must hold a 1200-byte
// QUIC packet. A further test pins the transport settings built from such a payload. The last one
// opens real sockets, where the name is resolved first because the header size depends on the
// address family found.
SocketAddress at(const char* ip_text, std::uint16_t port) {
  return {ip::make_address(ip_text), port};
}

// The headers take 28 bytes for IPv4 and 48 for IPv6, so 1228 and 1248 are the smallest MTUs
// accepted. An MTU of 1230 leaves 1202 bytes to an IPv4 remote but only 1182 to an IPv6 one. The
// row with 40 is smaller than the IPv6 headers themselves, so the subtraction must not wrap into a
// large payload.
TEST(QuicEndpointConfig, MtuRuleByFamily) {
  const struct {
    const char* name;
    SocketAddress remote;
    std::optional<std::uint16_t> mtu;
    std::optional<std::uint16_t> payload;  // none: expect `error`
    std::string error;
  } cases[] = {
      {"no mtu", at("192.0.2.1", 443), std::nullopt, std::nullopt, ""},
      {"ipv4 exactly 1200", at("192.0.2.1", 443), 1228, 1200, ""},
      {"ipv4 one short", at("192.0.2.1", 443), 1227, std::nullopt,
       "quic mtu 1227 leaves no room for a 1200-byte QUIC packet to 192.0.2.1:443"},
      {"ipv4 socks5 path", at("192.0.2.1", 443), 1230, 1202, ""},
      {"ipv6 exactly 1200", at("2001:db8::1", 8443), 1248, 1200, ""},
      {"ipv6 one short", at("2001:db8::1", 8443), 1247, std::nullopt,
       "quic mtu 1247 leaves no room for a 1200-byte QUIC packet to [2001:db8::1]:8443"},
      {"ipv6 the socks5 path's 1230", at("2001:db8::1", 8443), 1230, std::nullopt,
       "quic mtu 1230 leaves no room for a 1200-byte QUIC packet to [2001:db8::1]:8443"},
      {"ipv6 below the headers", at("2001:db8::1", 8443), 40, std::nullopt,
       "quic mtu 40 leaves no room for a 1200-byte QUIC packet to [2001:db8::1]:8443"},
      {"largest", at("192.0.2.1", 443), 65535, 65507, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quic_endpoint_config(c.remote, c.mtu);
    // The error text picks the branch, not the payload: the row without an MTU has neither and
    // must succeed with no payload limit.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), base::IoKind::InvalidInput);
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.payload);
  }
}

// Through a tarwan tunnel its device MTU is the link's: the headers off,
// within the 1200 bytes QUIC needs and the tunnel's datagram limit.
TEST(QuicEndpointConfig, TunnelMtuRule) {
  // 1396 - 28 = 1368 passes through. 572 would leave 544 and is raised to 1200, while 65535 would
  // leave 65507 and is cut to 16356. Unlike a caller's MTU, a small one is no error here.
  const struct {
    std::uint32_t tunnel_mtu;
    std::uint16_t payload;
  } cases[] = {{1396, 1368}, {1228, 1200}, {572, 1200}, {16384, 16356}, {65535, 16356}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel_mtu);
    EXPECT_EQ(quic_tarwan_max_udp_payload(c.tunnel_mtu), c.payload);
  }
}

// A missing payload falls back to 1452, and 65535 is capped at 65527.
TEST(QuicTransportConfig, PathBoundAndServiceSettings) {
  const struct {
    std::optional<std::uint16_t> payload;
    std::size_t bound;
  } cases[] = {{std::nullopt, 1452}, {1200, 1200}, {65527, 65527}, {65535, 65527}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or(0));
    EXPECT_EQ(quic_transport_config(c.payload).max_udp_payload, c.bound);
  }
  const auto settings = quic_transport_config(std::nullopt);
  EXPECT_EQ(settings.idle_timeout, std::chrono::milliseconds(60'000));
  EXPECT_EQ(settings.keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(settings.max_streams_bidi, 100u);
  EXPECT_EQ(settings.max_streams_uni, 100u);
  EXPECT_EQ(settings.stream_receive_window, 1'250'000u);
  // A limit of zero would tell the peer that DATAGRAM frames are not accepted.
  EXPECT_GT(settings.max_datagram_frame_size, 0u);
}

TEST(QuicEndpointOpen, ResolvesBindsAndAppliesTheRule) {
  auto context = testing::make_context(
      {}, {{"quic.test", ip::make_address("127.0.0.1")}, {"quic6.test", ip::make_address("::1")}});
  run_async([&]() -> boost::asio::awaitable<void> {
    auto v4 = co_await open_quic_endpoint(*context, Address::domain("quic.test", 4433), 1300);
    EXPECT_TRUE(v4.has_value());
    // The checks inside the coroutine are EXPECT with a guard, since ASSERT expands to a plain
    // return, which a coroutine does not allow.
    if (v4) {
      EXPECT_EQ(v4->remote, at("127.0.0.1", 4433));
      EXPECT_EQ(v4->max_udp_payload, std::optional<std::uint16_t>(1272));
      const auto local = v4->socket.local_address();
      EXPECT_TRUE(local && local->address().is_v4() && local->port() != 0);
    }
    // The same 1230 would do for an IPv4 address; it fails only because the name resolves to ::1.
    auto v6 = co_await open_quic_endpoint(*context, Address::domain("quic6.test", 4433), 1230);
    EXPECT_FALSE(v6.has_value());
    if (!v6) {
      EXPECT_EQ(v6.error().display(),
                "quic mtu 1230 leaves no room for a 1200-byte QUIC packet to [::1]:4433");
    }
    auto unknown = co_await open_quic_endpoint(*context, Address::domain("nowhere.test", 1), {});
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error().display(), "[DNS] lookup nowhere.test failed, no IP found");
    }
  });
}

}  // namespace
}  // namespace tarnix::core::relay
