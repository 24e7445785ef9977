// The upstream exchange over a SOCKS5 UDP path whose server and relay are
// the test's own sockets on loopback: the test reads each question off the
// relay and answers as the name server, a stranger or a late server would.
#include "core/dns/dns_upstream_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async_test_support.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using test::hex;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
// The name server behind the relay: never contacted, the relay is ours.
const udp::endpoint kUpstream(asio::ip::make_address("192.0.2.53"), 53);
const Bytes kFromUpstream = hex("0000 00 01 c0000235 0035");
// Differs from the upstream only in the last address octet, 54 instead of 53, so the source check
// has to compare the whole address.
const Bytes kFromStranger = hex("0000 00 01 c0000236 0035");

Address ip_target(const char* text, std::uint16_t port) {
  return Address::ip(asio::ip::make_address(text), port);
}

// A SOCKS5 server that grants one UDP association with `relay` as its relay
// and holds the control connection open.
asio::awaitable<void> serve_socks(tcp::acceptor& acceptor, std::uint16_t relay) {
  boost::system::error_code ec;
  auto peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Version, method count and one method.
  Bytes greeting(3);
  co_await asio::async_read(peer, asio::buffer(greeting),
                            asio::redirect_error(asio::use_awaitable, ec));
  const Bytes choice = hex("05 00");
  co_await asio::async_write(peer, asio::buffer(choice),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Version, command, reserved byte and address type, then four bytes of IPv4 address and two of
  // port.
  Bytes request(10);
  co_await asio::async_read(peer, asio::buffer(request),
                            asio::redirect_error(asio::use_awaitable, ec));
  Bytes reply = hex("05 00 00 01 7f000001");
  // The port goes high byte first: 8080 is 0x1f90 and is sent as 1f 90.
  reply.push_back(static_cast<std::uint8_t>(relay >> 8));
  reply.push_back(static_cast<std::uint8_t>(relay));
  co_await asio::async_write(peer, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A SOCKS5 association ends with its control connection, so this reads and discards until the
  // client closes or an error comes.
  Bytes rest(64);
  while (!ec)
    co_await peer.async_read_some(asio::buffer(rest),
                                  asio::redirect_error(asio::use_awaitable, ec));
}

// Replaces the random ID of the query with a known one, so a test can see that the exchange hands
// the caller's ID back.
Message question(const char* name, std::uint16_t id) {
  auto owner = DnsName::from_text(name);
  EXPECT_TRUE(owner);
  Message out = Message::query(Question{*owner, kTypeA, kClassIn}, 0);
  out.set_id(id);
  return out;
}

// The answer has the ID of the query as it was seen on the relay. The query must contain a
// question, because the optional is read without a check.
Message answer_to(const Message& query, const char* address) {
  Message out = Message::response_to(query);
  out.add_question(*query.first_question());
  out.add_answer(
      Record::address(query.first_question()->name, 60, asio::ip::make_address(address)));
  return out;
}

// Gives "none" both for a message without answers and for a first answer that holds no address, so
// tests can compare strings without unwrapping optionals.
std::string first_address(const Message& message) {
  const auto records = message.answers();
  if (records.empty() || !records[0].ip()) return "none";
  return records[0].ip()->to_string();
}

// The relay side: the SOCKS5 server, its relay socket and the client's
// address on it, learnt from the first datagram.
struct Relay {
  tcp::acceptor acceptor;
  udp::socket socket;
  udp::endpoint client;
  // Counts the calls of the opener, which shows whether a path was reused.
  int opens = 0;
  // Atomics cannot be copied, so the path's counters refer to these two and the Relay must outlive
  // the paths it opens.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};

  explicit Relay(const asio::any_io_executor& ex)
      : acceptor(ex, tcp::endpoint(kLoopback, 0)), socket(ex, udp::endpoint(kLoopback, 0)) {
    // The listening socket already exists here, so a client may connect before the coroutine
    // reaches its accept. One accept is made, so one Relay serves one path.
    asio::co_spawn(ex, serve_socks(acceptor, socket.local_endpoint().port()), asio::detached);
  }

  // Opens a SOCKS5 path through this relay.
  DnsUpstreamExchange::Opener opener() {
    // Captures the Relay by pointer; it has to stay in place for as long as the exchange may call
    // the opener.
    return [this]() -> asio::awaitable<base::IoResult<DnsUpstreamPath>> {
      ++opens;
      ResolvedOutbound outbound;
      outbound.stream = resolved::Socks5{
          .relay = config::TcpRecord{ip_target("127.0.0.1", acceptor.local_endpoint().port())}};
      outbound.datagram = config::DatagramEndpoint{ip_target("127.0.0.1", 9), config::UdpXorAes{}};
      // open_dns_upstream_path takes both by reference, so they are kept as locals of this
      // coroutine, which live until the opening has finished.
      const std::optional<ResolvedOutbound> active(std::move(outbound));
      const relay::LeafContext context;
      co_return co_await open_dns_upstream_path(active, context, nullptr,
                                                DatagramCounters{sent, received});
    };
  }

  // The next question on the relay, as the name server gets it.
  asio::awaitable<Message> next_question() {
    Bytes buf(65536);
    const auto n =
        co_await socket.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
    EXPECT_GE(n, 10u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), kFromUpstream);  // addressed to upstream
    // The DNS message starts after the ten-byte header.
    auto message = Message::decode(base::ByteSpan(buf.data() + 10, n - 10));
    EXPECT_TRUE(message);
    co_return std::move(*message);
  }

  // Puts the given header in front, which decides who the client believes the datagram came from.
  asio::awaitable<void> send(const Bytes& header, const Bytes& payload) {
    Bytes datagram = header;
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    co_await socket.async_send_to(asio::buffer(datagram), client, asio::use_awaitable);
  }
  asio::awaitable<void> send(const Bytes& header, const Message& message) {
    auto wire = message.encode();
    EXPECT_TRUE(wire);
    co_await send(header, *wire);
  }
};

using Result = std::expected<Message, DnsError>;

TEST(DnsUpstreamExchange, TakesTheAnswerWithItsIdAndSkipsStraysAndOtherIds) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex);
    DnsUpstreamExchange exchange(kUpstream, relay.opener());

    // Nothing is sent yet: the awaitable starts when the spawned coroutine awaits it. The test can
    // then play the name server while the exchange waits, and a filled result marks the end.
    auto asking = exchange.exchange(question("www.example.", 0x1234));
    std::optional<Result> result;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { result = co_await std::move(asking); },
        asio::detached);

    const Message sent = co_await relay.next_question();
    EXPECT_EQ(first_address(sent), "none");
    // The right ID from another source, another ID from the upstream, then
    // the answer.
    Message other_id = answer_to(sent, "10.0.0.2");
    // The cast wraps, so 65535 becomes 0 and the ID differs in every case.
    other_id.set_id(static_cast<std::uint16_t>(sent.id() + 1));
    // The order matters: both wrong datagrams are sent before the right one, and their distinct
    // addresses would show in the result if either were accepted.
    co_await relay.send(kFromStranger, answer_to(sent, "10.0.0.1"));
    co_await relay.send(kFromUpstream, other_id);
    co_await relay.send(kFromUpstream, answer_to(sent, "10.0.0.3"));

    base::SteadyClock clock;
    // Sleeping lets the spawned exchange run between the checks.
    while (!result)
      co_await clock.sleep_for(5ms);
    EXPECT_TRUE(*result) << result->error().text;
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it contains
    // a plain return. This check keeps a failed result from being read.
    if (!*result) co_return;
    EXPECT_EQ((*result)->id(), 0x1234);
    EXPECT_EQ(first_address(**result), "10.0.0.3");
    EXPECT_GT(relay.sent.load(), 0u);
    EXPECT_GT(relay.received.load(), 0u);

    // The next question goes out on the same path under a new ID.
    auto again = exchange.exchange(question("www.example.", 0x1234));
    std::optional<Result> second;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { second = co_await std::move(again); }, asio::detached);
    const Message resent = co_await relay.next_question();
    co_await relay.send(kFromUpstream, answer_to(resent, "10.0.0.4"));
    while (!second)
      co_await clock.sleep_for(5ms);
    EXPECT_TRUE(*second);
    if (*second) {
      EXPECT_EQ(first_address(**second), "10.0.0.4");
    }
    // Two exchanges, one opening: the path was kept.
    EXPECT_EQ(relay.opens, 1);
  });
}

TEST(DnsUpstreamExchange, DeadlineFailsTheExchangeAndKeepsThePath) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex);
    // Time on this clock moves only through advance, so the deadline is reached without real
    // waiting.
    auto clock = std::make_shared<base::ManualClock>();
    DnsUpstreamExchange exchange(kUpstream, relay.opener(), clock);

    auto asking = exchange.exchange(question("slow.example.", 7));
    std::optional<Result> first;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await std::move(asking); }, asio::detached);
    const Message unanswered = co_await relay.next_question();
    // The exchange must already be asleep on the deadline; if time moved before that, the deadline
    // would be counted from the later moment.
    co_await clock->wait_for_sleepers(1);
    // Stops one millisecond short, where the exchange must still be pending; the next step lands
    // exactly on the deadline.
    clock->advance(kUpstreamExchangeDeadline - 1ms);
    EXPECT_FALSE(first);
    clock->advance(1ms);
    // Polling needs a clock that runs by itself, which the manual one does not.
    base::SteadyClock real;
    while (!first)
      co_await real.sleep_for(5ms);
    EXPECT_FALSE(*first);
    if (!*first) {
      EXPECT_EQ(first->error(), (DnsError{DnsErrorKind::Timeout, "request timed out"}));
    }
    EXPECT_TRUE(exchange.has_path());

    // The late answer reaches the next exchange, which skips it by its ID.
    auto next = exchange.exchange(question("slow.example.", 8));
    std::optional<Result> second;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { second = co_await std::move(next); }, asio::detached);
    const Message asked = co_await relay.next_question();
    EXPECT_NE(asked.id(), unanswered.id());
    // The late answer goes first and comes from the right source, so only its ID can rule it out.
    // Were it accepted, the result would be 10.0.0.8.
    co_await relay.send(kFromUpstream, answer_to(unanswered, "10.0.0.8"));
    co_await relay.send(kFromUpstream, answer_to(asked, "10.0.0.9"));
    while (!second)
      co_await real.sleep_for(5ms);
    EXPECT_TRUE(*second);
    if (*second) {
      EXPECT_EQ(first_address(**second), "10.0.0.9");
      EXPECT_EQ((*second)->id(), 8);
    }
    EXPECT_EQ(relay.opens, 1);
  });
}

TEST(DnsUpstreamExchange, UndecodableAnswerFailsAndThePathStays) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex);
    DnsUpstreamExchange exchange(kUpstream, relay.opener());
    auto asking = exchange.exchange(question("bad.example.", 1));
    std::optional<Result> result;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { result = co_await std::move(asking); },
        asio::detached);
    co_await relay.next_question();
    // Three bytes are less than the twelve of a DNS header, so decoding fails whatever their
    // content. They come from the upstream, so the source check lets them through.
    co_await relay.send(kFromUpstream, hex("1234 81"));
    base::SteadyClock clock;
    while (!result)
      co_await clock.sleep_for(5ms);
    EXPECT_FALSE(*result);
    if (!*result) {
      EXPECT_EQ(result->error().kind, DnsErrorKind::Proto);
      EXPECT_TRUE(result->error().text.starts_with("bad response: ")) << result->error().text;
    }
    // A bad answer is no fault of the path, so the next exchange can go on using it.
    EXPECT_TRUE(exchange.has_path());
  });
}

TEST(DnsUpstreamExchange, SecondExchangeWaitsForTheFirst) {
  base::testing::run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex);
    DnsUpstreamExchange exchange(kUpstream, relay.opener());
    auto a = exchange.exchange(question("a.example.", 1));
    // Creating both awaitables takes no lock; the order in which they are spawned below decides
    // who goes first.
    auto b = exchange.exchange(question("b.example.", 2));
    std::optional<Result> first;
    std::optional<Result> second;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await std::move(a); }, asio::detached);
    // Once this question has arrived, the first exchange holds the lock, so the second is sure to
    // queue behind it.
    const Message qa = co_await relay.next_question();
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { second = co_await std::move(b); }, asio::detached);

    // Nothing more on the relay while the first one waits.
    base::SteadyClock clock;
    auto peek = relay.next_question();
    // The timeout also cancels the pending receive. Otherwise it would compete with the
    // next_question below for the second question.
    auto early = co_await base::with_timeout(clock, 200ms, std::move(peek));
    EXPECT_FALSE(early);

    co_await relay.send(kFromUpstream, answer_to(qa, "10.0.0.1"));
    const Message qb = co_await relay.next_question();
    // The second question appears only after the first was answered, and its name shows that it is
    // the waiting one.
    EXPECT_EQ(qb.first_question()->name.text(), "b.example.");
    co_await relay.send(kFromUpstream, answer_to(qb, "10.0.0.2"));
    while (!first || !second)
      co_await clock.sleep_for(5ms);
    EXPECT_TRUE(*first && *second);
    if (*first && *second) {
      EXPECT_EQ(first_address(**first), "10.0.0.1");
      EXPECT_EQ(first_address(**second), "10.0.0.2");
    }
    EXPECT_EQ(relay.opens, 1);
  });
}

TEST(DnsUpstreamExchange, FailedOpeningIsTriedAgainByTheNextExchange) {
  struct Case {
    const char* name;
    std::optional<ResolvedOutbound> outbound;
    // Compared in full with the text the exchange reports, so the spelling has to match the
    // message in the code exactly.
    std::string error;
  };
  // Has a stream layer but no datagram layer, so the opening gets past the check for an outbound
  // and fails at the next step.
  ResolvedOutbound no_datagram;
  no_datagram.stream = resolved::Socks5{.relay = config::TcpRecord{ip_target("127.0.0.1", 9)}};
  const Case cases[] = {
      {"no active outbound", std::nullopt, "not foucus outbound"},
      {"no datagram layer", no_datagram, "this outbound has no `datagram` configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Relay relay(ex);
      int refused = 0;
      auto working = relay.opener();
      DnsUpstreamExchange exchange(
          kUpstream, [&]() -> asio::awaitable<base::IoResult<DnsUpstreamPath>> {
            // The first call runs into the case's error, and later calls open a path through the
            // relay.
            if (refused++ == 0) {
              const relay::LeafContext context;
              co_return co_await open_dns_upstream_path(
                  c.outbound, context, nullptr, DatagramCounters{relay.sent, relay.received});
            }
            co_return co_await working();
          });
      // Awaited directly, with nobody playing the server, because the exchange fails before it
      // sends anything.
      auto failing = exchange.exchange(question("x.example.", 3));
      const auto failed = co_await std::move(failing);
      EXPECT_FALSE(failed);
      if (!failed) {
        EXPECT_EQ(failed.error(), (DnsError{DnsErrorKind::Io, c.error}));
      }
      // The failed opening must leave no path behind, or the next exchange would not call the
      // opener.
      EXPECT_FALSE(exchange.has_path());

      auto asking = exchange.exchange(question("x.example.", 3));
      std::optional<Result> result;
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { result = co_await std::move(asking); },
          asio::detached);
      const Message sent = co_await relay.next_question();
      co_await relay.send(kFromUpstream, answer_to(sent, "10.0.0.5"));
      base::SteadyClock clock;
      while (!result)
        co_await clock.sleep_for(5ms);
      EXPECT_TRUE(*result);
      // The refused attempt did not go through the relay's own opener, so only the second one is
      // counted.
      EXPECT_EQ(relay.opens, 1);
    });
  }
}

}  // namespace
}  // namespace tarnix::core::dns
