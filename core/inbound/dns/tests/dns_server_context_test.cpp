/*
 * Checks how local DNS settings, given as text, become the values a DNS server runs on. The first
 * three tests call the text parsers directly, with no fixture. The others build a whole context
 * over an application context made from a temporary rule folder, then read its fields. Bad text is
 * treated in two ways: a strategy or listen address yields an error, while an upstream server
 * address gives way to a built-in default.
 */
#include "core/inbound/dns/dns_server_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "app_test_support.hpp"
#include "core/inbound/dns/dns_strategy.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound::dns {
namespace {

namespace ip = boost::asio::ip;
using core::dns::DnsTransport;
using core::dns::NameServerEntry;

TEST(DnsStrategy, NamesAndCodes) {
  const std::pair<const char*, int> known[] = {
      {"china_dns", 0}, {"fake_dns", 1}, {"direct", 2}, {"proxy", 3}, {"auto", 4}};
  for (const auto& [name, code] : known) {
    auto strategy = parse_dns_strategy(name);
    ASSERT_TRUE(strategy) << name;
    EXPECT_EQ(static_cast<int>(*strategy), code);
    EXPECT_EQ(dns_strategy_name(*strategy), name);
  }
  // Matching is exact: case, a hyphen for the underscore, a leading blank or a missing underscore
  // each make the name unknown.
  for (const char* name : {"Direct", "fake-dns", " auto", "", "chinadns"}) {
    auto strategy = parse_dns_strategy(name);
    ASSERT_FALSE(strategy) << name;
    EXPECT_EQ(strategy.error(), "local dns config ,not support stratagy");
  }
}

TEST(ProxyUpstream, AddressPortAndDefault) {
  const ip::udp::endpoint fallback(ip::make_address(std::string(build::kDefaultProxyDns)), 53);
  const std::pair<std::optional<std::string>, ip::udp::endpoint> cases[] = {
      {"10.0.0.1", {ip::make_address("10.0.0.1"), 53}},
      {"10.0.0.1:5353", {ip::make_address("10.0.0.1"), 5353}},
      {"2001:db8::1", {ip::make_address("2001:db8::1"), 53}},
      {"[2001:db8::1]:5300", {ip::make_address("2001:db8::1"), 5300}},
      {std::nullopt, fallback},
      {"dns.example", fallback},
      {"10.0.0.1:", fallback},
      {"10.0.0.1:65536", fallback},
      {"[2001:db8::1]", fallback},
      {"udp://10.0.0.1:53", fallback},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(proxy_upstream_of(text), expected) << text.value_or("(absent)");
}

TEST(ListenAddress, SocketAddressOrError) {
  EXPECT_EQ(parse_listen_address(kDefaultListenAddress),
            ip::udp::endpoint(ip::make_address("127.0.0.1"), 1053));
  EXPECT_EQ(parse_listen_address("[::1]:53"), ip::udp::endpoint(ip::make_address("::1"), 53));
  // Here the port is mandatory. "::1:53" fails because without brackets it reads as one IPv6
  // address with no port.
  for (const char* text : {"127.0.0.1", "localhost:1053", "127.0.0.1:x", "::1:53", ""}) {
    auto parsed = parse_listen_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "local dns listen address parese err:invalid socket address syntax");
  }
}

class ContextBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::write_rules(root_, "default.conf", "DOMAIN,a.test,DIRECT\n");
    auto app = app::build_app_context({}, root_.path(), app::testing::test_config());
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // A failed build is recorded without ending the test and comes back as null, so callers must
  // assert on the result before using it.
  std::shared_ptr<const DnsServerContext> build(config::LocalDns local_dns) {
    auto context = build_dns_server_context(local_dns, app_);
    EXPECT_TRUE(context) << context.error();
    return context ? *context : nullptr;
  }

  // Declared before app_, so it is destroyed after the fixture has let go of the application
  // context built over this folder.
  test::TempDir root_;
  std::shared_ptr<const app::AppContext> app_;
};

NameServerEntry udp(const char* address, std::uint16_t port) {
  return {ip::make_address(address), port, DnsTransport::Udp, std::nullopt, true};
}

// The direct resolver is built from the one text; a text without a usable
// server, or none, gives the fallback server. No lookup is made.
TEST_F(ContextBuilder, DirectResolverAndFallback) {
  const NameServerEntry fallback = udp(std::string(build::kFallbackDns).c_str(), 53);
  const std::pair<std::optional<std::string>, NameServerEntry> cases[] = {
      {"127.0.0.1:5353", udp("127.0.0.1", 5353)},
      {"::1", udp("::1", 53)},
      {std::nullopt, fallback},
      {"not a server", fallback},
      {"dot://127.0.0.1:853", fallback},  // no fragment: skipped
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    auto context = build({.strategy = "direct", .direct_dns = text, .proxy_dns = "127.0.0.1:53"});
    ASSERT_TRUE(context);
    // Comparing with a one-element list also shows that the fallback is not appended behind a
    // usable server.
    EXPECT_EQ(context->direct_resolver->servers(), std::vector{expected});
  }
}

TEST_F(ContextBuilder, StrategyUpstreamAndApp) {
  auto context =
      build({.strategy = "china_dns", .direct_dns = "127.0.0.1:9", .proxy_dns = "[::1]:5353"});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->strategy, DnsStrategy::ChinaDns);
  EXPECT_EQ(context->proxy_upstream, ip::udp::endpoint(ip::make_address("::1"), 5353));
  // Compares pointers: the context must share the application context it was given, not hold a
  // copy.
  EXPECT_EQ(context->app, app_);

  // Calls the builder directly, since build() would count the expected error as a test failure.
  auto refused = build_dns_server_context(
      {.strategy = "fakedns", .direct_dns = "127.0.0.1:9", .proxy_dns = std::nullopt}, app_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local dns config ,not support stratagy");
}

}  // namespace
}  // namespace tarnix::core::inbound::dns
