// The UDP association with a real outbound: ss-server -u carries the
// datagrams the rules send through the proxy to a UDP echo, while a DIRECT
// rule sends others straight to a second echo and a REJECT rule drops the
// rest. Replies of both ways reach the client with their own sources; only
// the proxied ones are counted.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/proxy/udp_association.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/ss_udp_server.hpp"
#include "udp_association_support.hpp"

namespace tarnix::core::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const SocketAddress kPeer{asio::ip::make_address("127.0.0.1"), 40001};

// The largest payload Shadowsocks AEAD (aes-128-gcm: salt 16, IPv4 address
// 7, tag 16) carries in one UDP datagram over IPv4.
constexpr std::size_t kLargestProxied = 65507 - 39;

ResolvedOutbound shadowsocks_outbound(std::uint16_t port) {
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "assoc-pass");
  EXPECT_TRUE(keys);
  const Address server = Address::ip(kEchoIp, port);
  ResolvedOutbound out;
  out.relay = config::TcpRecord{server};
  out.stream =
      resolved::Shadowsocks{.relay = out.relay,
                            .params = ShadowsocksParams{.server = server,
                                                        .method = ShadowsocksMethod::Aes128Gcm,
                                                        .key = keys->key,
                                                        .identity_keys = nullptr}};
  out.datagram = config::DatagramEndpoint{Address::ip(kEchoIp, 9), config::UdpXorAes{}};
  return out;
}

base::Bytes patterned(std::size_t size, std::uint8_t seed) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return out;
}

TEST(UdpAssociationInterop, RoutesByRuleThroughSsServerAndDirect) {
  test::SsUdpServer server("assoc-pass");
  ASSERT_TRUE(server.ready()) << server.child->log();
  test::TempDir dir{"udp-assoc"};
  const auto app = routing_context(dir, 1);  // unmatched targets go through the outbound
  ASSERT_TRUE(app);
  const auto outbound = shadowsocks_outbound(server.port);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    udp::socket proxied_echo(ex, udp::endpoint(kEchoIp, 0));
    udp::socket direct_echo(ex, udp::endpoint(kDirectIp, 0));
    asio::co_spawn(ex, test::udp_echo_loop(proxied_echo), asio::detached);
    asio::co_spawn(ex, test::udp_echo_loop(direct_echo), asio::detached);
    const Address proxied = Address::ip(kEchoIp, proxied_echo.local_endpoint().port());
    const Address direct = Address::ip(kDirectIp, direct_echo.local_endpoint().port());
    const Address rejected = Address::ip(kRejectIp, proxied_echo.local_endpoint().port());

    // Datagrams of 1 byte, 1,400 bytes and the largest the path carries go
    // through the proxy; each way gets its own seeds, so a reply with the
    // wrong source or bytes shows.
    struct Sent {
      Address target;
      base::Bytes payload;
    };
    const std::vector<Sent> sent = {
        {proxied, patterned(1, 1)},
        {direct, patterned(1400, 2)},
        {rejected, patterned(10, 3)},
        {proxied, patterned(1400, 4)},
        {proxied, patterned(kLargestProxied, 5)},
        {direct, patterned(65507, 6)},
    };
    auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
    auto sink = std::make_shared<QueueSink>();
    const OutboundCell cell = [&outbound] { return std::optional<ResolvedOutbound>(outbound); };
    std::optional<UdpAssociation> association;
    for (const auto& s : sent) {
      RelayedDatagram d{s.target, std::make_shared<const base::Bytes>(s.payload)};
      if (!association) {
        auto started = start_udp_association(ex, app, cell, keepalive_tx, sink, kPeer, d);
        EXPECT_TRUE(started);
        if (!started) co_return;
        association.emplace(std::move(*started));
      } else {
        EXPECT_TRUE(udp_relay_try_send(association->sender, d));
      }
    }

    std::multimap<std::size_t, Address> answered;  // payload size -> source
    for (std::size_t i = 0; i < 5; ++i) {
      auto reply = co_await sink->next(5000ms);
      EXPECT_TRUE(reply) << "reply " << i;
      if (!reply) break;
      EXPECT_EQ(reply->peer, kPeer);
      bool matched = false;
      for (const auto& s : sent)
        matched = matched || (s.payload == reply->payload && s.target == reply->source);
      EXPECT_TRUE(matched) << reply->payload.size() << " bytes from " << reply->source.to_string();
      answered.emplace(reply->payload.size(), reply->source);
    }
    EXPECT_FALSE(co_await sink->next(300ms)) << "the rejected datagram was answered";
    EXPECT_EQ(answered.count(1), 1u);
    EXPECT_EQ(answered.count(1400), 2u);
    EXPECT_EQ(answered.count(kLargestProxied), 1u);
    EXPECT_EQ(answered.count(65507), 1u);
    // Only the proxied datagrams are counted: at least their payloads.
    const std::uint64_t proxied_bytes = 1 + 1400 + kLargestProxied;
    EXPECT_GE(app->traffic->tx.load(), proxied_bytes);
    EXPECT_GE(app->traffic->rx.load(), proxied_bytes);
    EXPECT_LT(app->traffic->rx.load(), proxied_bytes + 65507);

    // Dropping the sender ends the task with a direct socket and the
    // outbound path open.
    auto state = association->state;
    auto task = std::move(association->task);
    association.reset();
    base::SteadyClock clock;
    auto joining = task.join();
    auto ended = co_await base::with_timeout(clock, 5s, std::move(joining));
    EXPECT_TRUE(ended && *ended) << "the task did not end by itself";
    EXPECT_EQ(state.use_count(), 1);
    state.reset();
    proxied_echo.close();
    direct_echo.close();
  });
}

// ss-server gone after the path opened: proxied datagrams go unanswered, and
// direct ones of the same association still pass.
TEST(UdpAssociationInterop, DirectStillPassesWhenTheProxyIsGone) {
  auto server = std::make_unique<test::SsUdpServer>("assoc-pass");
  ASSERT_TRUE(server->ready()) << server->child->log();
  test::TempDir dir{"udp-assoc"};
  const auto app = routing_context(dir, 1);
  ASSERT_TRUE(app);
  const auto outbound = shadowsocks_outbound(server->port);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    udp::socket proxied_echo(ex, udp::endpoint(kEchoIp, 0));
    udp::socket direct_echo(ex, udp::endpoint(kDirectIp, 0));
    asio::co_spawn(ex, test::udp_echo_loop(proxied_echo), asio::detached);
    asio::co_spawn(ex, test::udp_echo_loop(direct_echo), asio::detached);
    const Address proxied = Address::ip(kEchoIp, proxied_echo.local_endpoint().port());
    const Address direct = Address::ip(kDirectIp, direct_echo.local_endpoint().port());
    auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
    auto sink = std::make_shared<QueueSink>();
    const OutboundCell cell = [&outbound] { return std::optional<ResolvedOutbound>(outbound); };
    auto started = start_udp_association(ex, app, cell, keepalive_tx, sink, kPeer,
                                         datagram_to(proxied, "before"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    auto before = co_await sink->next(5000ms);
    EXPECT_TRUE(before && text_of(before->payload) == "before");
    server.reset();
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(udp_relay_try_send(started->sender, datagram_to(proxied, "lost")));
      EXPECT_TRUE(udp_relay_try_send(started->sender, datagram_to(direct, "direct")));
      auto reply = co_await sink->next(5000ms);
      EXPECT_TRUE(reply && text_of(reply->payload) == "direct" && reply->source == direct);
      EXPECT_FALSE(co_await sink->next(300ms));
    }
    auto task = std::move(started->task);
    { auto gone = std::move(*started); }
    (void)co_await task.join();
    proxied_echo.close();
    direct_echo.close();
  });
}

}  // namespace
}  // namespace tarnix::core::proxy
