// The tunnel registry against the reflecting test gateway, on a manual clock:
// one login for many callers, the back-off after a failed login, a dead
// tunnel replaced, the last handle shutting a tunnel down, and slots pruned.
// Needs root (each tunnel's network namespace).
#include "core/relay/tarwan_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "tarwan_test_gateway.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IoKind;
using base::testing::run_async;
using testing::TarwanTestGateway;

// Keys are what a leaf names but its target; the MTU counts after clamping.
TEST(TarwanTunnelKey, LeavesShareATunnelUnlessTheirAccountOrSettingsDiffer) {
  const config::TarwanLeaf base{.addr = Address::ip(asio::ip::make_address("192.0.2.1"), 80),
                                .server = Address::domain("gw.test", 7000),
                                .username = "u",
                                .password = "p",
                                .mtu = 1400};
  auto with = [&](auto change) {
    config::TarwanLeaf leaf = base;
    change(leaf);
    return tarwan_tunnel_key(leaf);
  };
  const TarwanTunnelKeyHash hash{42};
  const struct {
    const char* name;
    TarwanTunnelKey key;
    bool shared;
  } cases[] = {
      {"another target", with([](auto& l) { l.addr = Address::domain("x.test", 443); }), true},
      {"mtu 100 and 500 both clamp to 576", with([](auto& l) { l.mtu = 100; }), false},
      {"mtu 9000 clamps to 1500", with([](auto& l) { l.mtu = 9000; }), false},
      {"another password", with([](auto& l) { l.password = "q"; }), false},
      {"another salt", with([](auto& l) { l.salt = "s"; }), false},
      {"another gateway port", with([](auto& l) { l.server = Address::domain("gw.test", 7001); }),
       false},
      {"another cipher", with([](auto& l) { l.encrypt = config::TarwanCipherMode::aes; }), false},
  };
  const TarwanTunnelKey own = tarwan_tunnel_key(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key == own, c.shared);
    if (c.shared) {
      EXPECT_EQ(hash(c.key), hash(own));
    }
  }
  EXPECT_EQ(with([](auto& l) { l.mtu = 100; }), with([](auto& l) { l.mtu = 500; }));
  EXPECT_EQ(with([](auto& l) { l.mtu = 9000; }).mtu, 1500);
}

// Lets what the last step woke run.
asio::awaitable<void> let_run() {
  for (int k = 0; k < 50; ++k)
    co_await asio::post(asio::use_awaitable);
}

// The reflecting gateway and a registry on a manual clock.
class TarwanRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(gateway.ready()) << gateway.log();
  }

  TarwanTestGateway gateway;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<TarwanRegistry> registry = TarwanRegistry::create(clock);
};

TEST_F(TarwanRegistryTest, ManyCallersShareOneLoginAndADeadTunnelIsReplaced) {
  run_async([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<base::Task<base::IoResult<TarwanTunnelRef>>> callers;
    for (int i = 0; i < 20; ++i)
      callers.push_back(base::spawn(executor, registry->tunnel_for(gateway.key(), nullptr)));
    std::vector<TarwanTunnelRef> got;
    for (auto& caller : callers) {
      auto result = co_await caller.join();
      EXPECT_TRUE(result && *result) << (result && !*result ? (*result).error().display() : "");
      if (result && *result) got.push_back(**result);
    }
    EXPECT_EQ(got.size(), 20u);
    for (const auto& handle : got)
      EXPECT_EQ(handle, got.front());
    EXPECT_EQ(registry->logins(), 1u);
    EXPECT_EQ(test::count_of(gateway.log(), ": ok"), 1) << gateway.log();
    if (got.empty()) co_return;

    // A tunnel that closed is never handed out: the next caller logs in again.
    const TarwanTunnelRef first = got.front();
    got.clear();
    first->tunnel().close(TarwanTunnelError::idle());
    co_await let_run();
    EXPECT_FALSE(first->alive());
    auto second = co_await registry->tunnel_for(gateway.key(), nullptr);
    EXPECT_TRUE(second) << second.error().display();
    if (!second) co_return;
    EXPECT_NE(*second, first);
    EXPECT_TRUE((*second)->alive());
    EXPECT_EQ(registry->logins(), 2u);

    // The registry's share and ours are the last: when both go, the tunnel
    // is shut down and the gateway told.
    const auto tunnel = (*second)->shared_tunnel();
    second = std::unexpected(base::IoError::other("dropped"));
    EXPECT_FALSE(tunnel->closed());
    const int closes = test::count_of(gateway.log(), "close from client");
    registry.reset();
    // (The first tunnel's task may hold the registry a moment longer, while
    // it prunes.)
    for (int i = 0; i < 100 && !tunnel->closed(); ++i)
      co_await let_run();
    const auto closed = tunnel->closed();
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->display(), "tarwan: tunnel shut down");
    }
    EXPECT_TRUE(gateway.wait_count("close from client", closes + 1)) << gateway.log();
  });
}

TEST_F(TarwanRegistryTest, AFailedLoginIsRememberedForItsBackOff) {
  const struct {
    const char* name;
    const char* settings;
    IoKind kind;
    base::Clock::duration backoff;
  } cases[] = {
      {"credentials", R"({"reject": "E_PASS invalid password"})", IoKind::PermissionDenied, 30s},
      {"anything else", R"({"reject": "server busy", "reject_bare": true})",
       IoKind::ConnectionRefused, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gateway.set(c.settings));
    clock = std::make_shared<base::ManualClock>();
    registry = TarwanRegistry::create(clock);
    run_async([&]() -> asio::awaitable<void> {
      auto first = co_await registry->tunnel_for(gateway.key(), nullptr);
      EXPECT_FALSE(first);
      if (first) co_return;
      EXPECT_EQ(first.error().kind(), c.kind);
      const std::string text = first.error().display();
      EXPECT_NE(text.find("rejected login"), std::string::npos) << text;
      // Within the back-off: the same error at once, no login.
      clock->advance(c.backoff - 1ms);
      auto again = co_await registry->tunnel_for(gateway.key(), nullptr);
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().kind(), c.kind);
        EXPECT_EQ(again.error().display(), text);
      }
      EXPECT_EQ(registry->logins(), 1u);
      // After it the next caller logs in again, and succeeds now.
      EXPECT_TRUE(gateway.set(R"({"reject": null})"));
      clock->advance(1ms);
      auto later = co_await registry->tunnel_for(gateway.key(), nullptr);
      EXPECT_TRUE(later) << later.error().display();
      EXPECT_EQ(registry->logins(), 2u);
      later = std::unexpected(base::IoError::other("dropped"));
      registry.reset();
    });
  }
}

// A tunnel that ends on its own (idle for 120 s) takes its slot with it; the
// next caller opens a new one.
TEST_F(TarwanRegistryTest, ASlotGoesWithItsTunnel) {
  run_async([&]() -> asio::awaitable<void> {
    auto opened = co_await registry->tunnel_for(gateway.key(), nullptr);
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) co_return;
    const auto tunnel = (*opened)->shared_tunnel();
    opened = std::unexpected(base::IoError::other("dropped"));
    // A tick every 2 s; the one that closes the tunnel leaves nobody asleep
    // on the clock, so each step waits for a sleeper or the close.
    co_await clock->wait_for_sleepers(1);
    for (int i = 0; i < 62 && !tunnel->closed(); ++i) {
      clock->advance(2s);
      co_await let_run();
      while (!tunnel->closed() && clock->sleepers() == 0)
        co_await let_run();
    }
    const auto closed = tunnel->closed();
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->display(), "tarwan: tunnel closed after idling");
    }
    // The task's end removed the slot.
    for (int i = 0; i < 100 && registry->slots() != 0; ++i)
      co_await let_run();
    EXPECT_EQ(registry->slots(), 0u);

    auto next = co_await registry->tunnel_for(gateway.key(), nullptr);
    EXPECT_TRUE(next) << next.error().display();
    EXPECT_EQ(registry->logins(), 2u);
    next = std::unexpected(base::IoError::other("dropped"));
    registry.reset();
  });
}

}  // namespace
}  // namespace tarnix::core::relay
