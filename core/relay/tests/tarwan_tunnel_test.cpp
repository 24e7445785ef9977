// The tunnel task against the test gateway, which sends every packet back
// with its addresses swapped: datagrams through the tunnel's namespace in
// every cipher mode and in fragments, a re-login when the gateway closes the
// session, the close message when the tunnel closes, and the idle close on a
// manual clock. Needs root (the tunnel's network namespace).
#include "core/relay/tarwan_tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "tarwan_test_gateway.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IoKind;
using base::testing::run_async;
using config::TarwanCipherMode;
using testing::TarwanTestGateway;

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Sends `text` from one UDP socket of the tunnel to 192.0.2.9 at the port of
// a second one; the gateway's reflection arrives there from 192.0.2.9.
// Blocking calls with bounded waits, on the test's thread.
std::string reflect(TarwanTunnel& tunnel, const std::string& text) {
  auto sender = tunnel.open_udp();
  auto listener = tunnel.open_udp();
  if (!sender || !listener) return "no socket";
  const sockaddr_in far = endpoint("192.0.2.9", listener->local.port());
  ::sendto(sender->fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&far),
           sizeof far);
  pollfd p{listener->fd.get(), POLLIN, 0};
  std::string got;
  if (::poll(&p, 1, 5000) == 1) {
    got.resize(65536);
    const ssize_t n = ::recv(listener->fd.get(), got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  tunnel.release_udp(sender->local.port(), std::move(sender->fd));
  tunnel.release_udp(listener->local.port(), std::move(listener->fd));
  return got;
}

struct Running {
  std::shared_ptr<TarwanTunnel> tunnel;
  base::Task<void> task;
};

asio::awaitable<std::optional<Running>> start(const TarwanTunnelKey& key,
                                              std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<const LeafContext> no_context;
  auto session = co_await open_tarwan_session(key, no_context, std::nullopt, *clock);
  EXPECT_TRUE(session) << session.error().display();
  if (!session) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  auto tunnel = TarwanTunnel::create(executor, key, std::move(*session), no_context, clock);
  EXPECT_TRUE(tunnel) << tunnel.error().display();
  if (!tunnel) co_return std::nullopt;
  auto t = *tunnel;
  auto task = base::spawn(asio::make_strand(executor), t->run());
  co_return Running{t, std::move(task)};
}

// Runs a blocking step on a thread of its own and waits for it, so that the
// tunnel's task keeps running on the runner meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_runner(F f) {
  std::optional<std::invoke_result_t<F&>> out;
  std::thread worker([&] { out.emplace(f()); });
  while (!out)
    co_await asio::post(asio::use_awaitable);
  worker.join();
  co_return std::move(*out);
}

TEST(TarwanTunnel, CarriesDatagramsInEveryModeAndLogsInAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  run_async([&]() -> asio::awaitable<void> {
    auto clock = std::make_shared<base::SteadyClock>();
    for (auto mode : {TarwanCipherMode::none, TarwanCipherMode::xor_, TarwanCipherMode::aes}) {
      auto running = co_await start(gateway.key(mode), clock);
      if (!running) co_return;
      auto& t = *running->tunnel;
      const std::string text(1200, static_cast<char>('a' + static_cast<int>(mode)));
      EXPECT_EQ(co_await off_runner([&] { return reflect(t, text); }), text);
      t.close(TarwanTunnelError::shut_down());
      running->task.abort();  // as the owner does when it closes the tunnel
      (void)co_await running->task.join();
    }
    EXPECT_EQ(test::count_of(gateway.log(), "close from client"), 3) << gateway.log();

    auto running = co_await start(gateway.key(TarwanCipherMode::aes), clock);
    if (!running) co_return;
    auto& t = *running->tunnel;
    // Halves of each packet, in the clear and reversed.
    EXPECT_TRUE(gateway.set(R"({"fragment": "reversed"})"));
    EXPECT_EQ(co_await off_runner([&] { return reflect(t, "in two halves"); }), "in two halves");
    EXPECT_TRUE(gateway.set(R"({"fragment": null})"));

    // The gateway ends the session: the task logs in again (telling the
    // gateway that the old one ends) and the tunnel goes on.
    const int logins = test::count_of(gateway.log(), ": ok");
    EXPECT_TRUE(gateway.set(R"({"action": "close", "size": 8})"));
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_count(": ok", logins + 1); }))
        << gateway.log();
    EXPECT_EQ(co_await off_runner([&] { return reflect(t, "after"); }), "after");

    t.close(TarwanTunnelError::shut_down());
    t.close(TarwanTunnelError::idle());  // the first reason stays
    auto refused = t.open_udp();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), IoKind::NotConnected);
      EXPECT_EQ(refused.error().display(), "tarwan: tunnel shut down");
    }
    running->task.abort();  // as the owner does when it closes the tunnel
    (void)co_await running->task.join();
  });
}

// Steps a manual clock by `d` once the tunnel waits on it, and lets what
// woke up run.
asio::awaitable<void> step(base::ManualClock& clock, base::Clock::duration d) {
  co_await clock.wait_for_sleepers(1);
  clock.advance(d);
  for (int k = 0; k < 50; ++k)
    co_await asio::post(asio::use_awaitable);
}

TEST(TarwanTunnel, ClosesAfterTwoMinutesWithoutSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  run_async([&]() -> asio::awaitable<void> {
    auto clock = std::make_shared<base::ManualClock>();
    auto running = co_await start(gateway.key(), clock);
    if (!running) co_return;
    auto& t = *running->tunnel;
    // Echo requests every 2 s keep the session alive; no socket for 120 s
    // closes it at the tick that follows.
    for (int i = 1; i <= 61 && !t.closed(); ++i) {
      co_await step(*clock, 2s);
      if (i < 61) (void)co_await off_runner([&] { return gateway.wait_count("echo session=", i); });
    }
    const auto closed = t.closed();
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->display(), "tarwan: tunnel closed after idling");
    }
    EXPECT_GE(clock->now().time_since_epoch(), 120s);
    EXPECT_TRUE(gateway.wait_log("close from client")) << gateway.log();
    EXPECT_EQ(test::count_of(gateway.log(), "echo session="), 60) << gateway.log();
    EXPECT_EQ(test::count_of(gateway.log(), ": ok"), 1) << gateway.log();
    (void)co_await running->task.join();
  });
}

// Echo requests every 2 s; without an answer the first tick more than 20 s
// after the last one logs in again.
TEST(TarwanTunnel, LogsInAgainWhenTheGatewayFallsSilent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  ASSERT_TRUE(gateway.set(R"({"echo": false})"));
  run_async([&]() -> asio::awaitable<void> {
    auto clock = std::make_shared<base::ManualClock>();
    auto running = co_await start(gateway.key(), clock);
    if (!running) co_return;
    auto& t = *running->tunnel;
    for (int i = 1; i <= 10; ++i) {
      co_await step(*clock, 2s);
      (void)co_await off_runner([&] { return gateway.wait_count("echo session=", i); });
    }
    EXPECT_EQ(test::count_of(gateway.log(), ": ok"), 1);
    co_await step(*clock, 2s);  // 22 s: the old session ends, a new login follows
    // The close message once on its own, then before the login on the old
    // socket and the new one, and a second's pause.
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_count("drop: type 23", 2); }))
        << gateway.log();
    co_await step(*clock, 1s);
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_count(": ok", 2); }))
        << gateway.log();
    EXPECT_EQ(test::count_of(gateway.log(), "echo session="), 10) << gateway.log();
    t.close(TarwanTunnelError::shut_down());
    running->task.abort();  // as the owner does when it closes the tunnel
    (void)co_await running->task.join();
  });
}

// A re-login that returns after the tunnel was closed ends the session the
// gateway has just opened, so that a one-session account is free at once.
TEST(TarwanTunnel, ReloginIntoAClosedTunnelEndsTheNewSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TarwanTestGateway gateway;
  ASSERT_TRUE(gateway.ready()) << gateway.log();
  run_async([&]() -> asio::awaitable<void> {
    auto clock = std::make_shared<base::ManualClock>();
    auto running = co_await start(gateway.key(), clock);
    if (!running) co_return;
    auto& t = *running->tunnel;
    EXPECT_TRUE(gateway.set(R"({"answer_nth": 2, "max_sessions": 1})"));
    EXPECT_TRUE(gateway.set(R"({"action": "close", "size": 24})"));
    // The old session's close message three times (the session is gone at
    // the gateway already), then the pause before the request.
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_count("drop: type 23", 3); }))
        << gateway.log();
    co_await step(*clock, 1s);
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_log(": ignored"); }))
        << gateway.log();
    t.close(TarwanTunnelError::shut_down());
    co_await step(*clock, 3s);  // the next cycle: the old close messages again,
    co_await step(*clock, 1s);  // the pause, and the request that is answered
    (void)co_await running->task.join();
    // The gateway logs an OPENACK once it has sent it.
    EXPECT_TRUE(co_await off_runner([&] { return gateway.wait_count("openack session=", 2); }));
    const std::string log = gateway.log();
    const auto opened = log.rfind("openack session=");
    EXPECT_NE(opened, std::string::npos);
    if (opened == std::string::npos) co_return;
    const std::string session = log.substr(opened + 16, 12);
    EXPECT_TRUE(co_await off_runner([&] {
      return gateway.wait_log("close from client session=" + session);
    })) << log;
    EXPECT_TRUE(gateway.set(R"({"answer_nth": 0})"));
    std::shared_ptr<const LeafContext> no_context;
    base::SteadyClock steady;
    auto again = co_await open_tarwan_session(gateway.key(), no_context, std::nullopt, steady);
    EXPECT_TRUE(again) << again.error().display();
  });
}

}  // namespace
}  // namespace tarnix::core::relay
