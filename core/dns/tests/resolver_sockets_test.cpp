/*
 * Checks the socket helpers beneath the resolver directly, without a name server: TCP connects
 * with a deadline, and UDP binds with an optional interface. The connect tests use loopback
 * listeners and a manual clock, so a deadline of seconds passes without waiting for it. Each test
 * runs the helper in a coroutine, copies the outcome to a local variable and checks it after
 * run_async has returned.
 */
#include "core/dns/resolver_sockets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using base::testing::run_async;
using relay::testing::Fd;
using relay::testing::Listener;
using namespace std::chrono_literals;

// Fills the listener's accept queue, so that further SYNs are dropped and a
// connect to it stays pending.
std::vector<Fd> fill_accept_queue(const Listener& listener) {
  std::vector<Fd> fillers;
  const auto target = listener.endpoint();
  // The queue has to exceed its limit, not just reach it: with a limit of 1 the loop ends at two
  // waiting connections.
  while (listener.queued() <= listener.queue_limit()) {
    const auto before = listener.queued();
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    relay::testing::check(::connect(filler.get(), target.data(), target.size()) == 0, "connect");
    fillers.push_back(std::move(filler));
    // connect() can return before the connection shows up in the queue. Without this wait, of
    // about 10 s at most, the loop could start another blocking connect on a queue that is already
    // full.
    for (int i = 0; i < 10'000 && listener.queued() == before; ++i)
      std::this_thread::sleep_for(1ms);
  }
  return fillers;
}

// The deadline runs on the given clock: a connect stuck on a listener that
// drops its SYNs fails with TimedOut exactly when time reaches it.
TEST(ResolverTcpConnect, DeadlineEndsAStuckConnect) {
  Listener listener(ip::make_address("127.0.0.1"), 1);
  auto fillers = fill_accept_queue(listener);
  base::ManualClock clock;
  const relay::SocketOptions options;
  std::optional<base::IoError> error;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto attempt = base::spawn(
        ex, [&]() { return resolver_tcp_connect(options, listener.endpoint(), 5s, clock); });
    // The deadline must be set before time moves. Were the clock advanced first, the 5 s would
    // count from the later time and the steps below would fall short of it.
    co_await clock.wait_for_sleepers(1);
    clock.advance(5s - 1ns);
    EXPECT_FALSE(attempt.is_finished());
    clock.advance(1ns);
    auto joined = co_await attempt.join();
    // Two layers: whether the task ended normally, then whether the connect did. If the connect
    // succeeds, error stays empty and the ASSERT below fails.
    if (joined && !*joined) error = joined->error();
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), base::IoKind::TimedOut);
  EXPECT_EQ(error->display(), "dns tcp connect to 127.0.0.1:" +
                                  std::to_string(listener.endpoint().port()) + " timed out");
}

// A time-out too large to add to the clock means no deadline, not one in
// the past.
TEST(ResolverTcpConnect, HugeTimeOutStillConnects) {
  Listener listener;
  // The clock starts well above zero on purpose: zero plus duration::max() would still fit, but
  // 1000 h plus it overflows.
  base::ManualClock clock(base::Clock::time_point(1000h));
  const relay::SocketOptions options;
  bool connected = false;
  run_async([&]() -> asio::awaitable<void> {
    auto stream = co_await resolver_tcp_connect(options, listener.endpoint(),
                                                base::Clock::duration::max(), clock);
    connected = stream.has_value();
  });
  EXPECT_TRUE(connected);
  EXPECT_TRUE(listener.accept());
}

TEST(ResolverUdpBind, PinsToTheOptionsInterface) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> luid;
    std::optional<std::string> error;
  } cases[] = {
      {"not pinned", std::nullopt, std::nullopt},
      {"loopback", 1, std::nullopt},
      {"gone", 999'999, "invalid interface luid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoResult<ip::udp::endpoint>> bound;
    run_async([&]() -> asio::awaitable<void> {
      const relay::SocketOptions options{.out_if_luid = c.luid};
      // Port 0 lets the system choose, so a nonzero port in the result shows that the bind took
      // place.
      const ip::udp::endpoint local(ip::make_address("127.0.0.1"), 0);
      auto socket = co_await resolver_udp_bind(options, local);
      if (!socket) {
        bound = std::unexpected(socket.error());
      } else {
        bound = socket->local_address();
      }
    });
    ASSERT_TRUE(bound.has_value());
    if (c.error) {
      ASSERT_FALSE(bound->has_value());
      EXPECT_EQ(bound->error().display(), *c.error);
    } else {
      ASSERT_TRUE(bound->has_value()) << bound->error().debug();
      EXPECT_NE((*bound)->port(), 0);
    }
  }
}

}  // namespace
}  // namespace tarnix::core::dns
