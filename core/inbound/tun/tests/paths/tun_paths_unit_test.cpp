// What the adapter's paths decide without a peer: the target a destination
// becomes, the reply made for a query the local DNS server did not answer,
// and the relay's end when it never gets its query.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/app/fake_dns.hpp"
#include "core/dns/message.hpp"
#include "core/inbound/tun/tun_dns.hpp"
#include "core/inbound/tun/tun_flow_target.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

TEST(TunFlowTarget, FakeAddressesBecomeTheirNames) {
  auto clock = std::make_shared<base::ManualClock>();
  app::FakeDns fake(clock);
  const auto named = fake.fake_ip_for_domain("name.example.");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->to_string(), "198.18.0.1");
  ASSERT_TRUE(fake.fake_ip_for_domain("dots.example..."));  // 198.18.0.2

  struct Case {
    const char* name;
    const char* destination;
    Address expected;
  };
  // A row expects a domain target only where the pool holds a name for exactly that address. In
  // the other rows the literal address comes back as given, and the port 443 passes through in
  // both cases.
  const std::vector<Case> cases = {
      {"fake address with a name", "198.18.0.1", Address::domain("name.example", 443)},
      {"every final dot goes", "198.18.0.2", Address::domain("dots.example", 443)},
      {"fake address without a name", "198.18.0.7", Address::ip(make_address("198.18.0.7"), 443)},
      {"network address of the pool", "198.18.0.0", Address::ip(make_address("198.18.0.0"), 443)},
      {"outside both pools", "203.0.113.10", Address::ip(make_address("203.0.113.10"), 443)},
      {"IPv6 fake address without a name", "fc00::5", Address::ip(make_address("fc00::5"), 443)},
      {"IPv4-mapped form of a fake address", "::ffff:198.18.0.1",
       Address::ip(make_address("::ffff:198.18.0.1"), 443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tun_flow_target(&fake, make_address(c.destination), 443), c.expected);
  }
  // The TCP path unwraps the mapped form first and so finds the name.
  EXPECT_EQ(tun_flow_target(&fake, unmapped_address(make_address("::ffff:198.18.0.1")), 443),
            Address::domain("name.example", 443));
  // An address that is not IPv4-mapped comes back unchanged.
  EXPECT_EQ(unmapped_address(make_address("fc00::1")), make_address("fc00::1"));
  // Without a FakeDns there is nothing to look up, so even an address of the fake pool stays an IP
  // target.
  EXPECT_EQ(tun_flow_target(nullptr, make_address("198.18.0.1"), 80),
            Address::ip(make_address("198.18.0.1"), 80));
}

// The lookup is itself the use that renews the name. The calls fall at 40, 80 and 120 minutes, so
// the second one would already fail if only the registration counted.
TEST(TunFlowTarget, LookupsKeepTheNameAlive) {
  auto clock = std::make_shared<base::ManualClock>();
  app::FakeDns fake(clock);
  ASSERT_TRUE(fake.fake_ip_for_domain("busy.example"));
  const auto fake_ip = make_address("198.18.0.1");
  // Connected to every 40 minutes: the hour without use never runs out.
  for (int i = 0; i < 3; ++i) {
    clock->advance(40min);
    EXPECT_EQ(tun_flow_target(&fake, fake_ip, 80), Address::domain("busy.example", 80));
  }
  // Idle time runs from the last lookup in the loop, not from the registration. One second past
  // the limit the name is gone and the same call yields the bare address.
  clock->advance(app::kFakeDnsIdleLimit + 1s);
  EXPECT_EQ(tun_flow_target(&fake, fake_ip, 80), Address::ip(fake_ip, 80));
}

// Builds an encoded AAAA query. The name must be valid DNS text, because the parsed name and the
// encoded message are dereferenced without a check.
base::Bytes query_for(const char* name, std::uint16_t id) {
  auto question = core::dns::Question{*core::dns::DnsName::from_text(name), core::dns::kTypeAaaa,
                                      core::dns::kClassIn};
  auto query = core::dns::Message::query(question, 1232);
  query.set_id(id);
  return *query.encode();
}

// The reply is decoded again, so the flags are checked as a client would read them and not as the
// builder set them.
TEST(TunDnsFallback, RepliesNotImplementedWithTheFirstQuestion) {
  const auto reply_bytes = tun_dns_fallback_answer(query_for("www.example.test", 0x1234));
  ASSERT_TRUE(reply_bytes);
  const auto reply = core::dns::Message::decode(*reply_bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 0x1234);
  EXPECT_EQ(reply->opcode(), core::dns::kOpcodeQuery);
  EXPECT_TRUE(reply->qr());
  EXPECT_TRUE(reply->ra());
  EXPECT_FALSE(reply->rd());
  EXPECT_FALSE(reply->aa());
  EXPECT_FALSE(reply->tc());
  EXPECT_FALSE(reply->ad());
  EXPECT_FALSE(reply->cd());
  EXPECT_EQ(reply->rcode(), core::dns::kRcodeNotImp);
  ASSERT_EQ(reply->question_count(), 1u);
  EXPECT_EQ(reply->first_question()->describe(), "www.example.test. IN AAAA");
  EXPECT_TRUE(reply->answers().empty());
  // Header (12) and the question only: no EDNS record is echoed.
  EXPECT_EQ(reply_bytes->size(), 12u + 18u + 4u);
}

TEST(TunDnsFallback, QueryWithoutQuestionsGetsNoErrorAndNothingElse) {
  // ID 0xbeef, RD set, no sections.
  const base::Bytes bare = {0xbe, 0xef, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto reply_bytes = tun_dns_fallback_answer(bare);
  ASSERT_TRUE(reply_bytes);
  // 0x81 holds QR and RD, 0x80 holds RA with response code 0. All section counts stay zero, so the
  // header is the whole reply.
  EXPECT_EQ(*reply_bytes, (base::Bytes{0xbe, 0xef, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Input shorter than the 12-byte DNS header yields no reply at all, and empty input is treated
  // the same way.
  EXPECT_FALSE(tun_dns_fallback_answer(base::Bytes{0x01, 0x02, 0x03}));
  EXPECT_FALSE(tun_dns_fallback_answer(base::Bytes{}));
}

TEST(TunDnsDispatch, EndsWithoutSendingWhenTheQueryNeverCame) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    const udp::endpoint loopback(make_address("127.0.0.1"), 0);
    auto socket = co_await relay::bind_udp_socket(loopback);
    EXPECT_TRUE(socket);
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so failures
    // here use EXPECT and co_return.
    if (!socket) co_return;
    auto [reply_tx, reply_rx] = base::make_channel<base::Bytes>(4);
    // The receiver has to outlive the block below, while the sender must not. When the block ends
    // query_tx is destroyed, and the relay is left with a closed channel that never held a query.
    std::optional<base::Receiver<base::Bytes>> query_rx;
    {
      auto [query_tx, rx] = base::make_channel<base::Bytes>(1);
      query_rx.emplace(std::move(rx));
    }
    // Nothing advances this clock, so the deadline cannot be what ends the relay; only the closed
    // query channel can.
    auto clock = std::make_shared<base::ManualClock>();
    TunDnsRelay relay{.socket = std::move(*socket),
                      .query_rx = std::move(*query_rx),
                      .server_addr = udp::endpoint(make_address("127.0.0.1"), 9),
                      .client_addr = udp::endpoint(make_address("10.10.0.10"), 55000),
                      .dns_addr = udp::endpoint(make_address("10.10.0.2"), 53),
                      .tun_tx = reply_tx,
                      .clock = clock,
                      .deadline = clock->now() + kTunDnsTimeout};
    auto relayed = co_await tun_dns_dispatch(std::move(relay));
    EXPECT_FALSE(relayed);
    if (!relayed) {
      EXPECT_EQ(relayed.error().kind(), base::IoKind::Other);
      EXPECT_EQ(relayed.error().display(), kTunDnsSendFailedText);
    }
    // The queue size is read directly because a receive would have to wait to show that no packet
    // came.
    EXPECT_EQ(reply_rx.size(), 0u);
  });
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
