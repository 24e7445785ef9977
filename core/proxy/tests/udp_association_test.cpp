// The UDP association on loopback: each datagram routed by the rules (direct
// to UDP echoes, rejected, or towards an outbound that is absent or cannot
// carry UDP), replies from remotes the client never wrote to, the keep-alive
// after a reply, the bounded hand-over, and the end once the owner drops its
// sender.
#include "core/proxy/udp_association.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "udp_association_support.hpp"

namespace tarnix::core::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Nothing in these tests binds this address. It only labels the client, and replies and
// keep-alives are checked for carrying it back unchanged.
const SocketAddress kPeer{asio::ip::make_address("127.0.0.1"), 40000};

// Counts how often the association asks for the active outbound.
struct Cell {
  // Shared rather than a plain int, because the callable from get() goes to the association while
  // the test reads the total through its own Cell.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::optional<ResolvedOutbound> outbound;

  // The closure captures copies, so it stays valid without the Cell, and a later change to
  // `outbound` does not reach a callable already handed out.
  OutboundCell get() const {
    return [asked = asked, outbound = outbound] {
      ++*asked;
      return outbound;
    };
  }
};

// An outbound that is active but has no datagram chain: every open fails.
ResolvedOutbound outbound_without_udp() {
  ResolvedOutbound out;
  out.stream = resolved::Socks5{.relay = config::TcpRecord{Address::ip(kEchoIp, 9)}};
  return out;
}

struct RouteCase {
  const char* name;
  // In the table below, 2 sends unmatched targets direct and 1 sends them to the proxy.
  std::uint8_t proxy_mode;
  std::optional<ResolvedOutbound> outbound;
  // Where the datagram goes: "v4", "v6", "direct-rule", "name", "reject",
  // "proxy".
  std::string target;
  // Also picks the wait per reply: 5000 ms when one is expected, 300 ms when silence is.
  bool answered;
  // Total over both datagrams of a case. The proxy rows expect 2, one lookup per datagram; direct
  // and rejected rows expect 0, since they need no outbound.
  int outbound_asked;
};

// Each case sends two datagrams to one target, the first through the start call and the second
// through the sender, so both ways in must follow the same route.
TEST(UdpAssociation, EachDatagramIsRoutedByTheRules) {
  // "v4" and "proxy" build the same target, where an echo is listening. Only the mode separates
  // them: under 2 the echo answers with no lookup, under 1 nothing comes back and two lookups are
  // counted. A proxied datagram wrongly sent direct would therefore show up as a reply.
  const std::vector<RouteCase> cases = {
      {"unmatched v4 in direct mode", 2, std::nullopt, "v4", true, 0},
      {"unmatched v6 in direct mode", 2, std::nullopt, "v6", true, 0},
      {"an IP written as a name", 2, std::nullopt, "name", true, 0},
      {"DIRECT rule in proxy mode", 1, std::nullopt, "direct-rule", true, 0},
      {"REJECT rule", 1, outbound_without_udp(), "reject", false, 0},
      {"proxy without an active outbound", 1, std::nullopt, "proxy", false, 2},
      {"proxy through an outbound without udp", 1, outbound_without_udp(), "proxy", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir{"udp-assoc"};
    const auto app = routing_context(dir, c.proxy_mode);
    ASSERT_TRUE(app);
    Cell cell{.outbound = c.outbound};
    base::testing::run_async([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system choose a free port, so the targets below can only be built once the
      // sockets are bound.
      udp::socket echo4(ex, udp::endpoint(kEchoIp, 0));
      udp::socket echo6(ex, udp::endpoint(kEchoIp6, 0));
      udp::socket direct(ex, udp::endpoint(kDirectIp, 0));
      asio::co_spawn(ex, test::udp_echo_loop(echo4), asio::detached);
      asio::co_spawn(ex, test::udp_echo_loop(echo6), asio::detached);
      asio::co_spawn(ex, test::udp_echo_loop(direct), asio::detached);
      const auto port4 = echo4.local_endpoint().port();
      Address target;
      Address expected_source;
      if (c.target == "v4" || c.target == "proxy") {
        target = expected_source = Address::ip(kEchoIp, port4);
      } else if (c.target == "v6") {
        target = expected_source = Address::ip(kEchoIp6, echo6.local_endpoint().port());
      } else if (c.target == "name") {
        target = Address::domain("127.0.0.1", port4);
        // The reply must name the numeric address it came from, not the name the client wrote to.
        expected_source = Address::ip(kEchoIp, port4);
      } else if (c.target == "direct-rule") {
        target = expected_source = Address::ip(kDirectIp, direct.local_endpoint().port());
      } else {
        // `expected_source` stays default here; a rejected datagram has no reply to compare it
        // with.
        target = Address::ip(kRejectIp, port4);
      }
      auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
      auto sink = std::make_shared<QueueSink>();
      auto started = start_udp_association(ex, app, cell.get(), keepalive_tx, sink, kPeer,
                                           datagram_to(target, "first"));
      EXPECT_TRUE(started);
      // A gtest ASSERT returns with a plain `return`, which a coroutine cannot contain, hence
      // EXPECT followed by co_return.
      if (!started) co_return;
      EXPECT_TRUE(udp_relay_try_send(started->sender, datagram_to(target, "second")));
      // Replies are expected in sending order. A silent case waits out both turns, about 600 ms.
      for (const char* want : {"first", "second"}) {
        auto reply = co_await sink->next(c.answered ? 5000ms : 300ms);
        EXPECT_EQ(reply.has_value(), c.answered) << want;
        if (!reply) continue;
        EXPECT_EQ(reply->peer, kPeer);
        EXPECT_EQ(reply->source, expected_source);
        EXPECT_EQ(text_of(reply->payload), want);
      }
      // A reply is followed by one keep-alive at the next tick.
      if (c.answered) {
        base::SteadyClock clock;
        auto receiving = keepalive_rx.receive();
        auto alive = co_await base::with_timeout(clock, 5s, std::move(receiving));
        // Both wrapping layers are tested before the address is read, as dereferencing an empty
        // one would be undefined.
        EXPECT_TRUE(alive && *alive && **alive == kPeer);
      }
      // The task is moved out first so that it survives the rest of `started`. Destroying that
      // rest drops the sender, which lets the association end and the join return.
      auto task = std::move(started->task);
      { auto gone = std::move(*started); }
      (void)co_await task.join();
      // The detached echo loops still use these local sockets; closing cancels their pending
      // operations before the sockets go out of scope.
      echo4.close();
      echo6.close();
      direct.close();
    });
    EXPECT_EQ(cell.asked->load(), c.outbound_asked);
  }
}

// Learns the association's own socket addresses from the datagrams it sends, then writes to them
// from known and unknown remotes.
TEST(UdpAssociation, RepliesFromAnyRemoteReachTheClient) {
  test::TempDir dir{"udp-assoc"};
  const auto app = routing_context(dir, 2);
  ASSERT_TRUE(app);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The client writes to `first` only; `first` answers, then `stranger`
    // and an IPv6 remote write to the association's sockets unasked.
    udp::socket first(ex, udp::endpoint(kEchoIp, 0));
    udp::socket first6(ex, udp::endpoint(kEchoIp6, 0));
    udp::socket stranger(ex, udp::endpoint(kDirectIp, 0));
    udp::socket stranger6(ex, udp::endpoint(kEchoIp6, 0));
    auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
    auto sink = std::make_shared<QueueSink>();
    auto started = start_udp_association(
        ex, app, OutboundCell{}, keepalive_tx, sink, kPeer,
        datagram_to(Address::ip(kEchoIp, first.local_endpoint().port()), "to first"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    // An IPv6 target makes the association open its second socket, which the IPv6 writers below
    // need.
    EXPECT_TRUE(udp_relay_try_send(
        started->sender,
        datagram_to(Address::ip(kEchoIp6, first6.local_endpoint().port()), "to first6")));

    base::Bytes buf(64);
    udp::endpoint socket4;
    udp::endpoint socket6;
    // The receive fills in the sender's endpoint, the only way the test learns where the
    // association listens. The payload is ignored.
    co_await first.async_receive_from(asio::buffer(buf), socket4, asio::use_awaitable);
    co_await first6.async_receive_from(asio::buffer(buf), socket6, asio::use_awaitable);
    // Two separate sockets, one per family.
    EXPECT_TRUE(socket4.address().is_v4());
    EXPECT_TRUE(socket6.address().is_v6());

    // `stranger6` shares its address with `first6` and differs only by port, while `stranger` has
    // another IP than `first`. It also writes before `first6` has answered.
    const std::vector<std::pair<udp::socket*, udp::endpoint>> writers = {
        {&first, socket4}, {&stranger, socket4}, {&stranger6, socket6}, {&first6, socket6}};
    for (const auto& [socket, to] : writers) {
      const std::string text = "from " + std::to_string(socket->local_endpoint().port());
      co_await socket->async_send_to(asio::buffer(text), to, asio::use_awaitable);
      // Waiting for each reply before the next write keeps the check independent of the order in
      // which two sockets are read.
      auto reply = co_await sink->next(5000ms);
      EXPECT_TRUE(reply) << text;
      if (!reply) continue;
      const auto local = socket->local_endpoint();
      EXPECT_EQ(reply->source, Address::ip(local.address(), local.port()));
      EXPECT_EQ(text_of(reply->payload), text);
    }
    auto task = std::move(started->task);
    { auto gone = std::move(*started); }
    (void)co_await task.join();
  });
}

// Fills the hand-over while the association cannot run, so nothing is taken out between sends.
TEST(UdpAssociation, HandOverIsBoundedAndNeverWaits) {
  test::TempDir dir{"udp-assoc"};
  const auto app = routing_context(dir, 2);
  ASSERT_TRUE(app);
  // An io_context that is not run: the association is busy for good.
  asio::io_context idle;
  auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
  const Address target = Address::ip(kRejectIp, 9);
  auto started =
      start_udp_association(idle.get_executor(), app, OutboundCell{}, keepalive_tx,
                            std::make_shared<QueueSink>(), kPeer, datagram_to(target, "1"));
  ASSERT_TRUE(started);
  // The datagram given at the start counts as number 1, so these 255 sends bring the total to 256.
  // Number 257 must be refused at once with an error.
  for (int i = 2; i <= 256; ++i)
    ASSERT_TRUE(udp_relay_try_send(started->sender, datagram_to(target, "n"))) << i;
  const auto full = udp_relay_try_send(started->sender, datagram_to(target, "257"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), base::IoKind::Other);
  EXPECT_EQ(full.error().display(), kUdpRelayChannelFullText);
  // A join could not finish, because the io_context that would run the task never does; the task
  // is aborted and let go instead.
  started->task.abort();
  started->task.detach();
}

TEST(UdpAssociation, EndsWhenTheOwnerDropsItsSender) {
  test::TempDir dir{"udp-assoc"};
  const auto app = routing_context(dir, 2);
  ASSERT_TRUE(app);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    udp::socket echo(ex, udp::endpoint(kEchoIp, 0));
    asio::co_spawn(ex, test::udp_echo_loop(echo), asio::detached);
    auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(kUdpKeepaliveCapacity);
    auto sink = std::make_shared<QueueSink>();
    auto started = start_udp_association(
        ex, app, OutboundCell{}, keepalive_tx, sink, kPeer,
        datagram_to(Address::ip(kEchoIp, echo.local_endpoint().port()), "ping"));
    EXPECT_TRUE(started);
    if (!started) co_return;
    EXPECT_TRUE(co_await sink->next(5000ms));  // its IPv4 socket is open now
    // A second owner, kept so that the use count can be read after `started` is gone.
    auto state = started->state;
    auto task = std::move(started->task);
    { auto dropped = std::move(started->sender); }
    base::SteadyClock clock;
    auto joining = task.join();
    // The time limit turns an association that never ends into a failed check instead of a hanging
    // test.
    auto ended = co_await base::with_timeout(clock, 5s, std::move(joining));
    EXPECT_TRUE(ended && *ended) << "the task did not end by itself";
    { auto gone = std::move(*started); }
    // The task gave up its share of the state with its sockets.
    EXPECT_EQ(state.use_count(), 1);
    echo.close();
  });
}

}  // namespace
}  // namespace tarnix::core::proxy
