// The DNS interception path against dnsmasq as the local DNS server on a
// loopback port: the answer comes back as an IP/UDP packet from the adapter's
// DNS address, only the server's datagram is taken as the answer, and a
// query without an answer by the deadline (on a manual clock) gets the reply
// made by the path itself, its relay socket closed.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dns/message.hpp"
#include "core/inbound/tun/tun_dns.hpp"
#include "test_support/dnsmasq.hpp"
#include "tun_paths_support.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace testing;

const udp::endpoint kDnsAddr(make_address("10.10.0.2"), 53);
const udp::endpoint kClient(make_address("10.10.0.10"), 55000);

base::Bytes query_for(const char* name, std::uint16_t type, std::uint16_t id) {
  auto question =
      core::dns::Question{*core::dns::DnsName::from_text(name), type, core::dns::kClassIn};
  auto query = core::dns::Message::query(question, 0);
  query.set_id(id);
  return *query.encode();
}

// The path with its reply channel read by the test in place of the engine.
class DnsPath {
 public:
  explicit DnsPath(const udp::endpoint& local_dns) {
    auto [tx, rx] = base::make_channel<base::Bytes>(64);
    config_.emplace(TunDnsConfig{.dns_addr = kDnsAddr,
                                 .local_dns_addr = local_dns,
                                 .context = nullptr,
                                 .tun_tx = std::move(tx),
                                 .reply_rx = std::move(rx),
                                 .clock = clock_});
  }

  // Hands one query to the path as the engine does; it must return at once,
  // before any answer exists.
  void query(const udp::endpoint& client, const base::Bytes& payload) {
    const bool returned = loop_.run(
        [](DnsPath& self, udp::endpoint from, base::Bytes bytes) -> asio::awaitable<bool> {
          co_await handle_tun_dns(from, bytes, *self.config_);
          co_return true;
        }(*this, client, payload));
    EXPECT_TRUE(returned);
  }

  std::optional<base::Bytes> next(std::chrono::milliseconds limit = 5s) {
    return next_packet(loop_, config_->reply_rx, limit);
  }

  // Waits until the relay sleeps on its deadline, then moves time on.
  void advance(base::Clock::duration d) {
    loop_.run(clock_->wait_for_sleepers(1));
    clock_->advance(d);
  }

 private:
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  LoopThread loop_;
  std::optional<TunDnsConfig> config_;
};

// The server's answer to `query`, asked directly.
base::Bytes direct_answer(const test::Dnsmasq& dnsmasq, const base::Bytes& query) {
  PlainUdp socket;
  socket.send_to(query, udp::endpoint(make_address("127.0.0.1"), dnsmasq.port()));
  auto answer = socket.receive();
  EXPECT_TRUE(answer);
  return answer ? answer->first : base::Bytes{};
}

TEST(TunDnsPath, AnswerTravelsFromTheDnsAddressToTheClient) {
  test::Dnsmasq dnsmasq({"--local=/test/", "--host-record=host.test,127.0.0.3,::3"});
  const udp::endpoint server(make_address("127.0.0.1"), dnsmasq.port());
  struct Case {
    const char* name;
    udp::endpoint client;
    udp::endpoint answer_source;
  };
  const std::vector<Case> cases = {
      {"IPv4 client", kClient, kDnsAddr},
      {"IPv6 client", udp::endpoint(make_address("fd00::10"), 55001),
       udp::endpoint(make_address("::ffff:10.10.0.2"), 53)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsPath path(server);
    const auto query = query_for("host.test", core::dns::kTypeA, 0x4242);
    path.query(c.client, query);
    const auto bytes = path.next();
    ASSERT_TRUE(bytes);
    const auto packet = parse_udp_packet(*bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ipv4, c.client.address().is_v4());
    EXPECT_EQ(packet->ttl, 20);
    EXPECT_EQ(packet->source, c.answer_source);
    EXPECT_EQ(packet->destination, c.client);
    EXPECT_EQ(packet->payload, direct_answer(dnsmasq, query));
    const auto answer = core::dns::Message::decode(packet->payload);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->answers().size(), 1u);
    EXPECT_EQ(answer->answers()[0].ip(), make_address("127.0.0.3"));
    // One answer per query: nothing else follows.
    EXPECT_FALSE(path.next(200ms));
  }
}

TEST(TunDnsPath, OnlyTheServersDatagramIsTheAnswer) {
  test::Dnsmasq dnsmasq({"--local=/test/", "--host-record=host.test,127.0.0.3"});
  // A server in front of dnsmasq that lets another program write to the
  // relay's socket first.
  PlainUdp front;
  PlainUdp intruder;
  DnsPath path(front.local());
  const auto query = query_for("host.test", core::dns::kTypeA, 0x0707);
  path.query(kClient, query);

  const auto asked = front.receive();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->first, query);
  const udp::endpoint relay = asked->second;
  const base::Bytes forged = {0x07, 0x07, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  intruder.send_to(forged, relay);
  EXPECT_FALSE(path.next(300ms));

  const auto answer = direct_answer(dnsmasq, query);
  front.send_to(answer, relay);
  const auto bytes = path.next();
  ASSERT_TRUE(bytes);
  const auto packet = parse_udp_packet(*bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, answer);
  EXPECT_EQ(packet->source, kDnsAddr);
  EXPECT_TRUE(udp_port_free(relay));
}

TEST(TunDnsPath, SilentServerGetsTheFallbackAtTheDeadline) {
  // Takes the query and never answers.
  PlainUdp silent;
  DnsPath path(silent.local());
  const auto query = query_for("slow.test", core::dns::kTypeA, 0x5151);
  path.query(kClient, query);
  const auto asked = silent.receive();
  ASSERT_TRUE(asked);
  const udp::endpoint relay = asked->second;

  path.advance(9s);
  EXPECT_FALSE(path.next(200ms));
  path.advance(1s);
  const auto bytes = path.next();
  ASSERT_TRUE(bytes);
  const auto packet = parse_udp_packet(*bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->source, kDnsAddr);
  EXPECT_EQ(packet->destination, kClient);
  EXPECT_EQ(packet->ttl, 20);
  EXPECT_TRUE(packet->dont_fragment);
  const auto reply = core::dns::Message::decode(packet->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 0x5151);
  EXPECT_TRUE(reply->qr());
  EXPECT_TRUE(reply->ra());
  EXPECT_FALSE(reply->rd());
  EXPECT_EQ(reply->rcode(), core::dns::kRcodeNotImp);
  EXPECT_EQ(reply->first_question()->describe(), "slow.test. IN A");
  // The relay has let its socket go: a late answer reaches nobody.
  EXPECT_TRUE(udp_port_free(relay));
  silent.send_to(base::Bytes{0x51, 0x51, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, relay);
  EXPECT_FALSE(path.next(200ms));
}

TEST(TunDnsPath, MalformedQueryWithoutAnswerGetsNothing) {
  PlainUdp silent;
  DnsPath path(silent.local());
  path.query(kClient, base::Bytes{0xde, 0xad});
  const auto asked = silent.receive();
  ASSERT_TRUE(asked);
  path.advance(kTunDnsTimeout);
  EXPECT_TRUE(udp_port_free(asked->second));
  EXPECT_FALSE(path.next(300ms));
}

TEST(TunDnsPath, QueriesAreAnsweredSideBySide) {
  // The first query waits for its answer while a second one is relayed and
  // answered: the path never holds up the engine for one query.
  test::Dnsmasq dnsmasq({"--local=/test/", "--host-record=host.test,127.0.0.3"});
  PlainUdp front;
  DnsPath path(front.local());
  path.query(kClient, query_for("slow.test", core::dns::kTypeA, 1));
  const auto first = front.receive();
  ASSERT_TRUE(first);

  const auto query = query_for("host.test", core::dns::kTypeA, 2);
  path.query(udp::endpoint(kClient.address(), 55002), query);
  const auto second = front.receive();
  ASSERT_TRUE(second);
  EXPECT_NE(second->second, first->second);
  const auto answer = direct_answer(dnsmasq, query);
  front.send_to(answer, second->second);
  const auto bytes = path.next();
  ASSERT_TRUE(bytes);
  const auto packet = parse_udp_packet(*bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload, answer);
  EXPECT_EQ(packet->destination.port(), 55002);

  path.advance(kTunDnsTimeout);
  const auto fallback = path.next();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(parse_udp_packet(*fallback)->destination, kClient);
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
