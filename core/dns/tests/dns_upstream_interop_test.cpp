// The upstream exchange through a real Shadowsocks UDP relay (ss-server -u)
// to dnsmasq on loopback, which alone knows the name asked.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/dns/dns_upstream_exchange.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/ss_udp_server.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Both uses of the port matter: the relay record says where to send, and the params name the same
// server beside the key derived from the password. That password must match the one the first test
// starts ss-server with, or the relay could not decrypt the queries.
ResolvedOutbound shadowsocks_outbound(std::uint16_t port) {
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "testpass");
  EXPECT_TRUE(keys);
  ResolvedOutbound out;
  out.stream =
      resolved::Shadowsocks{.relay = config::TcpRecord{Address::ip(kLoopback, port)},
                            .params = ShadowsocksParams{.server = Address::ip(kLoopback, port),
                                                        .method = ShadowsocksMethod::Aes128Gcm,
                                                        .key = keys->key,
                                                        .identity_keys = nullptr}};
  // Port 9 is neither the relay nor dnsmasq, so a query sent by this endpoint instead of the
  // Shadowsocks settings above would get no answer and fail the first test.
  out.datagram = config::DatagramEndpoint{Address::ip(kLoopback, 9), config::UdpXorAes{}};
  return out;
}

// A payload size of 0 leaves EDNS out of the query. The fixed ID replaces the random one from
// Message::query, so a test can check that the answer comes back under the caller's own ID.
Message question(const char* name) {
  auto owner = DnsName::from_text(name);
  EXPECT_TRUE(owner);
  Message out = Message::query(Question{*owner, kTypeA, kClassIn}, 0);
  out.set_id(0xbeef);
  return out;
}

// DatagramCounters is built from these two fields and the first test reads the totals here
// afterwards, so the object has to outlive the path that counts into it.
struct Counters {
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};
};

TEST(DnsUpstreamInterop, AsksDnsmasqThroughSsServer) {
  test::SsUdpServer server("testpass");
  ASSERT_TRUE(server.ready()) << server.child->log();
  // --local makes dnsmasq answer for upstream.test by itself and never forward it, so a name
  // without a host record gets NXDOMAIN even on a machine with no network.
  test::Dnsmasq dnsmasq({"--local=/upstream.test/", "--host-record=only.upstream.test,10.77.0.7"});
  const udp::endpoint upstream(kLoopback, dnsmasq.port());
  auto counters = std::make_shared<Counters>();
  int opens = 0;

  // Checks inside the coroutine use EXPECT with an if around the dependent ones, because ASSERT
  // expands to a plain return, which a coroutine may not contain.
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const std::optional<ResolvedOutbound> active = shadowsocks_outbound(server.port);
    const relay::LeafContext context;
    // The lambda runs when the exchange needs a path, and it holds active, context and counters by
    // reference, so they are declared before the exchange and outlive it.
    DnsUpstreamExchange exchange(
        upstream, [&]() -> asio::awaitable<base::IoResult<DnsUpstreamPath>> {
          ++opens;
          co_return co_await open_dns_upstream_path(active, context, counters,
                                                    DatagramCounters{counters->tx, counters->rx});
        });

    // UDP may drop a datagram on a loaded machine; a lost one costs one
    // deadline and is asked again, a few times.
    auto ask = [&](const char* name) -> asio::awaitable<std::expected<Message, DnsError>> {
      std::expected<Message, DnsError> result = std::unexpected(timeout());
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto asking = exchange.exchange(question(name));
        result = co_await std::move(asking);
        // Only a timeout leads to another attempt. An answer of any rcode, or any other error,
        // ends the loop, so a real failure is not hidden by retries.
        if (result || result.error().kind != DnsErrorKind::Timeout) break;
      }
      co_return result;
    };

    auto known = co_await ask("only.upstream.test.");
    EXPECT_TRUE(known) << known.error().text;
    if (known) {
      EXPECT_EQ(known->id(), 0xbeef);
      EXPECT_TRUE(known->qr());
      const auto records = known->answers();
      EXPECT_EQ(records.size(), 1u);
      if (!records.empty()) {
        EXPECT_EQ(records[0].ip(), asio::ip::make_address("10.77.0.7"));
      }
    }

    // A name dnsmasq does not know comes back as its NXDOMAIN, on the same
    // path.
    auto unknown = co_await ask("missing.upstream.test.");
    // NXDOMAIN arrives as a message and not as a DnsError: the exchange hands over the reply, and
    // judging its rcode is left to the caller.
    EXPECT_TRUE(unknown) << unknown.error().text;
    if (unknown) {
      EXPECT_EQ(unknown->rcode(), kRcodeNxDomain);
    }
  });
  // Two questions, and any repeats after a timeout, must share one path; a second open would mean
  // the exchange dropped it in between.
  EXPECT_EQ(opens, 1);
  EXPECT_GT(counters->tx.load(), 0u);
  EXPECT_GT(counters->rx.load(), 0u);
}

TEST(DnsUpstreamInterop, ServerGoneFailsTheExchangeAndKeepsThePath) {
  // No ss-server on this port: the socket's error or the deadline ends the
  // exchange, and the path opened for it stays.
  const std::uint16_t closed = test::free_loopback_port();
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const std::optional<ResolvedOutbound> active = shadowsocks_outbound(closed);
    const relay::LeafContext context;
    // No shared owner is passed with these counters, only nullptr, so they must be declared before
    // the exchange to be destroyed after it.
    Counters counters;
    int opens = 0;
    DnsUpstreamExchange exchange(
        udp::endpoint(kLoopback, 53), [&]() -> asio::awaitable<base::IoResult<DnsUpstreamPath>> {
          ++opens;
          co_return co_await open_dns_upstream_path(active, context, nullptr,
                                                    DatagramCounters{counters.tx, counters.rx});
        });
    auto asking = exchange.exchange(question("only.upstream.test."));
    const auto result = co_await std::move(asking);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_TRUE(result.error().kind == DnsErrorKind::Io ||
                  result.error().kind == DnsErrorKind::Timeout)
          << result.error().text;
    }
    EXPECT_TRUE(exchange.has_path());
    EXPECT_EQ(opens, 1);
  });
}

}  // namespace
}  // namespace tarnix::core::dns
