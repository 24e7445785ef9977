/*
 * Checks connect_deadline and connect_relay against loopback sockets: a successful connect,
 * failures that come at once, and a connect that hangs until its deadline. Each connect runs as a
 * coroutine in run_async with a context from make_context, which supplies the resolver and socket
 * options. What a test needs is copied into locals there, and the assertions follow once the
 * coroutine is done. The SocketInfoSlot passed to connect_relay is checked too: filled on success,
 * unchanged on failure.
 */
#include "core/relay/relay_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using base::testing::run_async;
using testing::Listener;

TEST(ConnectDeadline, FixedFromNowAndFarWhenTooLarge) {
  using TP = base::Clock::time_point;
  // Starting at 100 s, not zero, makes now + duration::max() exceed the clock's range, so the last
  // case must yield now + kFarDeadline instead of an overflowed sum.
  const TP now = TP{} + 100s;
  const struct {
    const char* name;
    base::Clock::duration timeout;
    TP deadline;
  } cases[] = {
      {"5 s", 5s, now + 5s},
      {"zero", 0s, now},
      {"too large for the clock", base::Clock::duration::max(), now + kFarDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_deadline(now, c.timeout), c.deadline);
  }
}

// The leaf connects through the resolver, its facts land in the slot, and the
// relay stream carries bytes.
TEST(ConnectRelay, ConnectsTheLeafAndRecordsItsSocket) {
  // Both values are tried because a recorded option stuck at either one would still pass a single
  // run.
  for (const bool nodelay : {false, true}) {
    SCOPED_TRACE(nodelay ? "nodelay" : "no nodelay");
    Listener listener;
    // Only the fixed table below knows relay.test, so reaching the listener proves that the name
    // went through the context's resolver.
    const config::RelayConfig relay =
        config::TcpRecord{Address::domain("relay.test", listener.endpoint().port())};
    const RelayConnectOptions options{
        .context = testing::make_context({.tcp = {.nodelay = nodelay}},
                                         {{"relay.test", ip::make_address("127.0.0.1")}})};
    SocketInfoSlot slot;
    std::optional<base::IoError> error;
    bool is_leaf = false;
    // The outer optional stays empty unless the connect succeeded; the inner result is the address
    // lookup's own. Hence the double dereference below, after the error check.
    std::optional<base::IoResult<ip::tcp::endpoint>> stream_local;
    run_async([&]() -> asio::awaitable<void> {
      auto connected = co_await connect_relay(relay, options, slot);
      error = testing::error_of(connected);
      if (!connected) co_return;
      is_leaf = std::holds_alternative<RelayStream::Leaf>(connected->value());
      stream_local = relay_stream_local_addr(*connected);
      const auto ping = base::as_bytes("ping");
      EXPECT_TRUE((co_await base::write_all(*connected, ping)).has_value());
      EXPECT_TRUE((co_await connected->flush()).has_value());
    });
    ASSERT_FALSE(error.has_value()) << error->debug();
    EXPECT_TRUE(is_leaf);
    // The client's stream is already gone here. The kernel completed the handshake without
    // accept(), so the connection and its "ping" are still waiting in the queue.
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(testing::read_some_text(peer.get()), "ping");
    // The peer address seen from the accepting side is the client's local address, an independent
    // value to compare both reported addresses with.
    ip::tcp::endpoint seen;
    socklen_t len = seen.capacity();
    ASSERT_EQ(::getpeername(peer.get(), seen.data(), &len), 0);

    auto info = take_socket_info(slot);
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->local_addr.has_value());
    EXPECT_EQ(*info->local_addr, seen);
    EXPECT_EQ(**stream_local, seen);
    EXPECT_EQ(info->nodelay, base::IoResult<bool>(nodelay));

    // Taking the info empties the slot, so a second take gets an error instead of stale data.
    auto again = take_socket_info(slot);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), base::IoKind::Other);
    EXPECT_EQ(again.error().display(), "no socket info");
  }
}

// A leaf that fails keeps its error's kind under the relay's text, and the
// slot keeps what it held.
TEST(ConnectRelay, LeafFailuresNameTheLeaf) {
  testing::ClosedPort closed;
  const Address refused = closed.address();
  const std::string shown = refused.to_string();
  const struct {
    const char* name;
    config::RelayConfig relay;
    base::IoKind kind;
    std::string text;
  } cases[] = {
      {"refused", config::TcpRecord{refused}, base::IoKind::ConnectionRefused,
       "connect remote [" + shown + "] err:Connection refused"},
      {"leaf under tarmux and tls",
       config::TarmuxRelay{.inner =
                               config::TlsRecord{.sni = "x", .inner = config::TcpRecord{refused}}},
       base::IoKind::ConnectionRefused, "connect remote [" + shown + "] err:Connection refused"},
      {"name without an address", config::TcpRecord{Address::domain("nowhere.test", 80)},
       base::IoKind::Other,
       "connect remote [nowhere.test:80] err:[DNS] lookup nowhere.test failed, no IP found"},
      {"tarwan to an IPv6 target",
       config::TarwanLeaf{.addr = Address::ip(ip::make_address("2001:db8::1"), 443),
                          .server = Address::ip(ip::make_address("198.51.100.1"), 7000)},
       base::IoKind::Unsupported,
       "connect remote [[2001:db8::1]:443] err:tarwan: tunnel is IPv4-only, cannot reach "
       "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no names in the table every lookup fails, which the nowhere.test case relies on.
    const RelayConnectOptions options{.context = testing::make_context()};
    // A marker from a supposed earlier connect: a failing attempt that cleared or overwrote the
    // slot would lose the "earlier" text checked below.
    SocketInfoSlot slot = SocketInfo{std::unexpected(base::IoError::other("earlier")), true};
    std::optional<base::IoError> error;
    run_async([&]() -> asio::awaitable<void> {
      error = testing::error_of(co_await connect_relay(c.relay, options, slot));
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->display(), c.text);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->local_addr.error().display(), "earlier");
  }
}

// Fills the listener's accept queue, so that further SYNs are dropped and a
// connect to it stays pending.
std::vector<testing::Fd> fill_accept_queue(const Listener& listener) {
  std::vector<testing::Fd> fillers;
  const auto target = listener.endpoint();
  // Linux lets the queue grow to one more than its limit, hence <=. With a limit of 1, connects
  // happen at counts 0 and 1, and the loop ends at 2.
  while (listener.queued() <= listener.queue_limit()) {
    const auto before = listener.queued();
    testing::Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    testing::check(::connect(filler.get(), target.data(), target.size()) == 0, "connect");
    fillers.push_back(std::move(filler));
    // connect() can return before the listener's side has queued the connection. Going on with a
    // stale count could start another blocking connect against a full queue, which would stall.
    for (int i = 0; i < 10'000 && listener.queued() == before; ++i)
      std::this_thread::sleep_for(1ms);
  }
  return fillers;
}

// The deadline is read from the context's clock: on a ManualClock the
// attempt, stuck on a listener that drops its SYNs, loses to the deadline as
// soon as time reaches it.
TEST(ConnectRelay, DeadlineEndsAStuckLeaf) {
  const struct {
    const char* name;
    base::Clock::duration timeout;
  } cases[] = {{"5 s", 5s}, {"zero", 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(ip::make_address("127.0.0.1"), 1);
    auto fillers = fill_accept_queue(listener);
    auto clock = std::make_shared<base::ManualClock>();
    auto context = testing::make_context();
    context->clock = clock;
    const RelayConnectOptions options{.context = context, .connect_timeout = c.timeout};
    const config::RelayConfig relay = config::TcpRecord{listener.address()};
    SocketInfoSlot slot;
    std::optional<base::IoError> error;
    std::size_t sockets_before = 0, sockets_after = 0;
    run_async([&]() -> asio::awaitable<void> {
      // Counted after the listener and fillers exist, so any difference later comes from the
      // attempt alone.
      sockets_before = testing::open_sockets();
      auto ex = co_await asio::this_coro::executor;
      // Spawned rather than awaited, since this coroutine has to move the clock while the attempt
      // is pending.
      auto attempt = base::spawn(ex, [&]() { return connect_relay(relay, options, slot); });
      if (c.timeout > 0s) {
        // The attempt must be asleep on its deadline before time moves; otherwise it could compute
        // the deadline from the advanced time and never reach it. For 5 s, the clock goes to
        // 4.999999999 s and then to 5 s. A zero timeout is due at once and needs no advance.
        co_await clock->wait_for_sleepers(1);
        clock->advance(c.timeout - 1ns);
        EXPECT_FALSE(attempt.is_finished());
        clock->advance(1ns);
      }
      auto joined = co_await attempt.join();
      EXPECT_TRUE(joined.has_value());
      if (joined) error = testing::error_of(*joined);
      // Counted as soon as the join returns, so the abandoned socket must be closed by then, not
      // just when the run ends.
      sockets_after = testing::open_sockets();
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::TimedOut);
    EXPECT_EQ(error->display(), "connect remote [" + listener.address().to_string() + "] timeout");
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(sockets_after, sockets_before);
  }
}

}  // namespace
}  // namespace tarnix::core::relay
