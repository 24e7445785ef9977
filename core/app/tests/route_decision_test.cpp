#include "core/app/route_decision.hpp"

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "async_test_support.hpp"

namespace tarnix::core::app {
namespace {

namespace asio = boost::asio;
using acl::RulePolicy;

constexpr auto P = RulePolicy::Proxy;
constexpr auto D = RulePolicy::Direct;
constexpr auto R = RulePolicy::Reject;

Address ip_target(const char* text, std::uint16_t port = 443) {
  return Address::ip(asio::ip::make_address(text), port);
}
Address name(const char* text, std::uint16_t port = 443) {
  return Address::domain(text, port);
}

class RouteDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_rules(root_, "default.conf",
                         "DOMAIN,exact.test,DIRECT\n"
                         "DOMAIN-SUFFIX,direct.test,DIRECT\n"
                         "DOMAIN-SUFFIX,reject.test,REJECT\n"
                         "DOMAIN-SUFFIX,proxy.test,PROXY\n"
                         "DOMAIN-KEYWORD,ads,REJECT\n"
                         "IP-CIDR,10.0.0.0/8,DIRECT\n"
                         "IP-CIDR,10.9.0.0/16,REJECT\n"
                         "IP-CIDR,fd00::/8,DIRECT\n");
    auto config = testing::test_config();
    config.acl.white_host = std::vector<std::string>{"https://white.reject.test"};
    auto built = build_app_context({}, root_.path(), config);
    ASSERT_TRUE(built) << built.error();
    context_ = *built;
  }

  RulePolicy decide(std::uint8_t mode, const Address& target) {
    context_->control->proxy_mode = mode;
    RulePolicy policy{};
    base::testing::run_async(
        [&]() -> asio::awaitable<void> { policy = co_await route_decision(*context_, target); });
    return policy;
  }

  test::TempDir root_;
  std::shared_ptr<AppContext> context_;
};

TEST_F(RouteDecision, RulesThenProxyMode) {
  struct Case {
    std::uint8_t mode;
    Address target;
    RulePolicy expected;
  };
  const Case cases[] = {
      // Rule hits as they are, except that mode 0 turns all but Reject into Proxy.
      {1, name("exact.test"), D},
      {1, name("www.direct.test"), D},
      {0, name("www.direct.test"), P},
      {0, name("x.reject.test"), R},
      {2, name("x.proxy.test"), P},
      {1, name("myads.example"), R},
      {1, name("Exact.test"), P},  // names are compared as written
      {1, ip_target("10.1.2.3"), D},
      {1, ip_target("10.9.2.3"), D},  // the lower network as written comes first
      {1, ip_target("fd00::1"), D},
      // The white list wins over a Reject rule, in every mode.
      {0, name("white.reject.test"), D},
      {1, name("white.reject.test", 80), R},  // another port is another target
      // Unmatched targets by mode; 5 and above act as 1.
      {0, name("other.test"), P},
      {1, name("other.test"), P},
      {2, name("other.test"), D},
      {4, ip_target("192.0.2.1"), D},
      {7, ip_target("192.0.2.1"), P},
      {255, name("other.test"), P},
      {3, ip_target("192.0.2.1"), P},  // mode 3 asks no database for IP targets
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.mode, c.target), c.expected)
        << "mode " << int(c.mode) << " target " << c.target;
  }
}

TEST_F(RouteDecision, CachesRuleResultsPerTargetAndAppliesTheModeAfterwards) {
  auto& cache = context_->rules->decision_cache;
  EXPECT_EQ(decide(1, name("a.direct.test", 80)), D);
  EXPECT_EQ(decide(1, name("a.direct.test", 81)), D);
  EXPECT_EQ(decide(1, name("unmatched.test")), P);  // defaults are not cached
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(decide(0, name("a.direct.test", 80)), P);  // the cached Direct, then mode 0

  // 33 distinct matched targets: the least recently used one goes.
  for (std::uint16_t port = 1; port <= 33; ++port)
    decide(1, ip_target("10.1.1.1", port));
  EXPECT_EQ(cache.entries.size(), 32u);
  EXPECT_EQ(cache.find(ip_target("10.1.1.1", 1)), std::nullopt);
  EXPECT_EQ(cache.find(ip_target("10.1.1.1", 33)), D);
}

}  // namespace
}  // namespace tarnix::core::app
