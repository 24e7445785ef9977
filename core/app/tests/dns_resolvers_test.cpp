/*
 * Checks how setup_dns turns the configured pairs of server texts into a secure resolver, a bare
 * resolver and the fake-IP state. The tests read only the parsed server lists and settings; no
 * name is looked up, so the addresses need not answer.
 */
#include "core/app/dns_resolvers.hpp"

#include <gtest/gtest.h>

#include "tarnix/build_settings.hpp"

namespace tarnix::core::app {
namespace {

namespace ip = boost::asio::ip;

config::Dns dns_section(config::DnsPair platform, std::optional<config::DnsPair> setting) {
  return {.platform = std::move(platform),
          .setting = std::move(setting),
          .local_dns = config::default_local_dns()};
}

TEST(SetupDns, BuildsBothResolversFromBothPairs) {
  auto resolvers = setup_dns(
      dns_section(
          {.secure = "dot://10.0.0.1:853#dns.test", .bare = "10.0.0.2"},
          config::DnsPair{.secure = "dot://10.0.0.1:853#dns.test", .bare = "[fd00::3]:5353"}),
      {});
  ASSERT_EQ(resolvers->secure_resolver->servers().size(), 1u);  // the same text once
  EXPECT_EQ(resolvers->secure_resolver->servers()[0].transport, dns::DnsTransport::Tls);
  ASSERT_EQ(resolvers->bare_resolver->servers().size(), 2u);
  EXPECT_EQ(resolvers->local_dns.strategy, "fake_dns");
  ASSERT_TRUE(resolvers->fake_dns);
  EXPECT_NE(setup_dns(dns_section({"x", "10.0.0.2"}, std::nullopt), {})->fake_dns,
            resolvers->fake_dns);  // every build makes a new fake-IP state
}

TEST(SetupDns, UnusableBareTextsFallBackToTheFallbackServer) {
  // Without the fallback one bad text would leave direct lookups with no
  // server at all.
  auto resolvers =
      setup_dns(dns_section({.secure = "nonsense", .bare = "ALIDNS"}, std::nullopt), {});
  // An unusable secure text still yields a resolver object, just one with no servers;
  // has_servers() tells the two states apart.
  EXPECT_FALSE(resolvers->secure_resolver->has_servers());
  // Exactly one: "ALIDNS" adds no server of its own, so the fallback stands alone.
  ASSERT_EQ(resolvers->bare_resolver->servers().size(), 1u);
  const auto& server = resolvers->bare_resolver->servers()[0];
  EXPECT_EQ(server.ip, ip::make_address(build::kFallbackDns));
  EXPECT_EQ(server.port, 53);
  EXPECT_EQ(server.transport, dns::DnsTransport::Udp);
}

}  // namespace
}  // namespace tarnix::core::app
