// The core's lookups and the China check of proxy mode 3, against dnsmasq.
#include "core/app/dns_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_test_support.hpp"
#include "async_test_support.hpp"
#include "core/app/route_decision.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/geoip_fixture.hpp"

namespace tarnix::core::app {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using acl::RulePolicy;

// Every server here answers: the default time-outs never run out.
std::shared_ptr<dns::DnsResolver> resolver_of(const std::vector<std::string>& texts) {
  return dns::parse_dns_servers(texts, {});
}

std::string server_text(const test::Dnsmasq& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

template <class T, class F>
T run(F body) {
  std::optional<T> result;
  base::testing::run_async([&]() -> asio::awaitable<void> { result.emplace(co_await body()); });
  return std::move(*result);
}

TEST(DnsLookup, PicksTheFirstIpv4ElseTheFirstIpv6) {
  const auto a = [](const char* t) { return ip::make_address(t); };
  EXPECT_EQ(preferred_address({a("::1"), a("10.0.0.1"), a("10.0.0.2")}), a("10.0.0.1"));
  EXPECT_EQ(preferred_address({a("::2"), a("::1")}), a("::2"));
  EXPECT_EQ(preferred_address({}), std::nullopt);
}

TEST(DnsLookup, SecureFirstThenBare) {
  test::Dnsmasq bare({"--local=/test/", "--host-record=both.test,10.0.0.3,::3",
                      "--host-record=six.test,::6", "--host-record=secure.test,10.0.0.4"});
  test::Dnsmasq secure({"--local=/test/", "--host-record=secure.test,10.9.9.9"});

  DnsResolvers resolvers;
  resolvers.bare_resolver = resolver_of({server_text(bare)});

  auto lookup = [&](Address target) {
    return run<base::IoResult<SocketAddress>>([&] { return app_dns_lookup(resolvers, target); });
  };
  auto text_of = [](const base::IoResult<SocketAddress>& r) {
    return r ? r->ip.to_string() + ":" + std::to_string(r->port) : "error: " + r.error().display();
  };

  // No secure resolver at all, then one that cannot be used (no TLS yet), then
  // one that answers: its answer wins when it has an address.
  for (auto secure_texts :
       {std::vector<std::string>{}, std::vector<std::string>{"dot://127.0.0.1:9#x"},
        std::vector<std::string>{server_text(secure)}}) {
    resolvers.secure_resolver = secure_texts.empty() ? nullptr : resolver_of(secure_texts);
    SCOPED_TRACE(secure_texts.empty() ? "no secure resolver" : secure_texts.front());
    const bool answering = secure_texts.size() == 1 && secure_texts.front() == server_text(secure);
    EXPECT_EQ(text_of(lookup(Address::domain("both.test", 443))), "10.0.0.3:443");
    EXPECT_EQ(text_of(lookup(Address::domain("six.test", 80))), "::6:80");
    EXPECT_EQ(text_of(lookup(Address::domain("secure.test", 80))),
              answering ? "10.9.9.9:80" : "10.0.0.4:80");
    EXPECT_EQ(text_of(lookup(Address::domain("missing.test", 80))),
              "error: [DNS] bare resolve missing.test failed,err:no records found for "
              "missing.test. IN A");
  }

  // An IP target never reaches a resolver (these would crash if asked).
  DnsResolvers none;
  const auto literal = Address::ip(ip::make_address("10.1.1.1"), 53);
  auto direct = run<base::IoResult<SocketAddress>>([&] { return app_dns_lookup(none, literal); });
  EXPECT_EQ(text_of(direct), "10.1.1.1:53");
  // Nor does a name that is an IP address written out.
  for (const char* literal : {"10.1.1.2", "fd00::2"}) {
    const auto named = Address::domain(literal, 80);
    auto found = run<base::IoResult<SocketAddress>>([&] { return app_dns_lookup(none, named); });
    ASSERT_TRUE(found) << literal;
    EXPECT_EQ(found->ip, ip::make_address(literal));
  }

  // The bare lookup alone, as the direct path and mode 3 use it.
  auto both = run<base::IoResult<std::vector<ip::address>>>(
      [&] { return app_dns_resolve(resolvers, "both.test"); });
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
}

TEST(DnsLookup, ModeThreeGoesDirectOnlyWhenEveryAddressIsInChina) {
  // 10.231.78.0/24 and 2001:db8:cc::/48 are CN in the test database,
  // 10.231.77.0/24 is US.
  test::Dnsmasq server({"--local=/test/", "--host-record=cn.test,10.231.78.5,2001:db8:cc::5",
                        "--host-record=mixed.test,10.231.78.5,10.231.77.5",
                        "--host-record=us.test,10.231.77.5"});
  test::TempDir root;
  std::filesystem::create_directories(root / "acl");
  std::filesystem::copy_file(test::test_geoip_database(), root / "acl" / "geo.mmdb");

  auto decide_all = [&](std::string_view rules) {
    testing::write_rules(root, "default.conf", rules);
    auto config = testing::test_config(server_text(server));
    config.acl.geoip_name = "geo.mmdb";
    config.ctl.proxy_mode = 3;
    auto context = build_app_context({}, root.path(), config);
    EXPECT_TRUE(context);
    std::vector<RulePolicy> out;
    for (auto target : {Address::domain("cn.test", 443), Address::domain("mixed.test", 443),
                        Address::domain("us.test", 443), Address::domain("missing.test", 443),
                        Address::ip(ip::make_address("10.231.78.5"), 443)}) {
      out.push_back(run<RulePolicy>([&] { return route_decision(**context, target); }));
    }
    return out;
  };
  using enum RulePolicy;
  EXPECT_EQ(decide_all("GEOIP,US,PROXY\n"),
            (std::vector<RulePolicy>{Direct, Proxy, Proxy, Proxy, Proxy}));
  // Without any GEOIP country rule no address counts as Chinese.
  EXPECT_EQ(decide_all("IP-ASN,64502,PROXY\n"),
            (std::vector<RulePolicy>{Proxy, Proxy, Proxy, Proxy, Proxy}));
}

}  // namespace
}  // namespace tarnix::core::app
