/*
 * Checks how a context is built from a configuration folder, partly through its fields and partly
 * through the route decisions it leads to. The folder tests write small rule files under a
 * temporary root, build a context and look at the result, so file order, folder choice and skipped
 * entries show up as policies. The white-list test calls the URL conversion directly, with no
 * folder.
 */
#include "core/app/app_context.hpp"

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "async_test_support.hpp"
#include "core/app/route_decision.hpp"

namespace tarnix::core::app {
namespace {

namespace asio = boost::asio;
using acl::RulePolicy;
using testing::test_config;
using testing::write_rules;

// Covers explicit and default ports, lower-casing of the host, IP hosts, and texts that yield
// nothing. "example.com:443" is among the latter: it has no "//" part and so no host.
TEST(WhiteHost, AddressOfEachUrlForm) {
  const std::pair<const char*, std::optional<Address>> cases[] = {
      {"https://Example.com", Address::domain("example.com", 443)},
      {"wss://ws.test/chat", Address::domain("ws.test", 443)},
      {"ftp://files.test", Address::domain("files.test", 21)},
      {"http://a.test:8080/x", Address::domain("a.test", 8080)},
      {"https://a.test:443", Address::domain("a.test", 443)},
      {"tcp://a.test", Address::domain("a.test", 80)},
      {"http://10.0.0.1:81", Address::ip(asio::ip::make_address("10.0.0.1"), 81)},
      {"https://[::1]", Address::ip(asio::ip::make_address("::1"), 443)},
      {"example.com", std::nullopt},
      {"example.com:443", std::nullopt},
      {"mailto:someone@a.test", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(white_host_address(text), expected) << text;
}

TEST(AppContext, LoadsRuleFilesInOrderFromTheAclFolder) {
  test::TempDir root;
  write_rules(root, "acl_manual.conf",
              "DOMAIN-SUFFIX,both.test,DIRECT\nIP-CIDR,10.1.0.0/16,DIRECT\n");
  write_rules(root, "module/mod.conf", "DOMAIN,module.test,REJECT\n");
  write_rules(root, "mod.conf", "DOMAIN,beside.test,REJECT\n");  // not the module folder
  write_rules(root, "default.conf",
              "DOMAIN-SUFFIX,both.test,PROXY\nIP-CIDR,10.1.0.0/16,REJECT\nGEOIP,CN,DIRECT\n");
  write_rules(root, "geo.mmdb", "not a database");

  auto config = test_config();
  // The last two names must be skipped without failing the build: one file does not exist, the
  // other name is not a plain file name.
  config.acl.module = std::vector<std::string>{"mod.conf", "missing.conf", "../default.conf"};
  config.acl.geoip_name = "geo.mmdb";
  config.acl.white_host = std::vector<std::string>{"https://white.test", "bare.test"};
  auto context = build_app_context({}, root.path(), config);
  ASSERT_TRUE(context) << context.error();

  const auto& rules = *(*context)->rules;
  EXPECT_FALSE(rules.geoip);                  // not a MaxMind DB: no database, no failure
  EXPECT_EQ(rules.country_rules.size(), 1u);  // but the rule is kept
  ASSERT_TRUE(rules.white_host);
  EXPECT_EQ(rules.white_host->size(), 1u);

  // Runs one decision to its end and returns the policy. The Direct results expected below need a
  // proxy mode other than 0, which would turn them into Proxy.
  auto decide = [&](Address target) {
    RulePolicy policy{};
    base::testing::run_async(
        [&]() -> asio::awaitable<void> { policy = co_await route_decision(**context, target); });
    return policy;
  };
  EXPECT_EQ(decide(Address::domain("www.both.test", 443)), RulePolicy::Direct);  // first file wins
  EXPECT_EQ(decide(Address::ip(asio::ip::make_address("10.1.2.3"), 80)),
            RulePolicy::Reject);  // last file wins
  EXPECT_EQ(decide(Address::domain("module.test", 80)), RulePolicy::Reject);
  // No rule that was loaded names beside.test, so the mode's answer for an unmatched target
  // applies.
  EXPECT_EQ(decide(Address::domain("beside.test", 80)), RulePolicy::Proxy);
  EXPECT_EQ(decide(Address::domain("white.test", 443)), RulePolicy::Direct);
}

TEST(AppContext, MainRuleFileIsRequired) {
  test::TempDir root;
  // A manual file that loads does not make up for the missing main file.
  write_rules(root, "acl_manual.conf", "DOMAIN,a.test,DIRECT\n");
  auto missing = build_app_context({}, root.path(), test_config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "load main rule failed!");

  // A name that is not a plain file name is never joined under the folder.
  write_rules(root, "default.conf", "");
  auto config = test_config();
  // This path leads to the file just written, so the failure comes from the form of the name and
  // not from a missing file.
  config.acl.main_rule_name = "../acl/default.conf";
  auto outside = build_app_context({}, root.path(), config);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "load main rule failed!");

  // Without the optional files the default names are enough.
  EXPECT_TRUE(build_app_context({}, root.path(), test_config()));
}

}  // namespace
}  // namespace tarnix::core::app
