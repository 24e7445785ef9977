/*
 * Checks parse_url against a table of accepted and refused texts, then checks the path, query and
 * default ports on their own. Each row carries its text and the expected parts, and one loop
 * applies the same checks to all rows. Refused texts stop at the has_value check, since they leave
 * no URL to look into.
 */
#include "core/common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnix::core {
namespace {

// A row that leaves out the last member expects success, so only refused texts spell out false.
// Their other members are fillers that the loop does not compare.
struct UrlCase {
  const char* text;
  std::optional<std::string> host;  // nullopt: no URL, or no authority when parsed
  UrlHostKind kind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> fragment;
  bool parses = true;
};

TEST(Url, ReadsSchemeHostPortAndFragment) {
  const UrlCase cases[] = {
      {"https://Example.COM/path?q#frag", "example.com", UrlHostKind::Domain, {}, "frag"},
      {"https://example.com:443/", "example.com", UrlHostKind::Domain, {}, {}},
      {"https://example.com:8443", "example.com", UrlHostKind::Domain, 8443, {}},
      {"HTTP://user:pw@host.test:81", "host.test", UrlHostKind::Domain, 81, {}},
      {"http://10.0.0.1:8080/x", "10.0.0.1", UrlHostKind::Ipv4, 8080, {}},
      {"http://0x7f.1/", "127.0.0.1", UrlHostKind::Ipv4, {}, {}},
      {"http://[::FFFF:1.2.3.4]:80", "[::ffff:102:304]", UrlHostKind::Ipv6, {}, {}},
      {"wss://[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]", UrlHostKind::Ipv6, {}, {}},
      {"  https://a.test\t/ ", "a.test", UrlHostKind::Domain, {}, {}},
      {"https://a%2Eb.test", "a.b.test", UrlHostKind::Domain, {}, {}},
      // Non-special schemes keep the host as written: "1.2.3.4" is opaque.
      {"dot://1.2.3.4:853#dns.test", "1.2.3.4", UrlHostKind::Opaque, 853, "dns.test"},
      {"doh://[::1]:443#", "[::1]", UrlHostKind::Ipv6, 443, ""},
      {"dot://Name.Test:853", "Name.Test", UrlHostKind::Opaque, 853, {}},
      {"dot:1.2.3.4", std::nullopt, UrlHostKind::Empty, {}, {}},
      {"dot://:853", "", UrlHostKind::Empty, 853, {}},
      // Not URLs.
      {"example.com", {}, {}, {}, {}, false},
      {"1.2.3.4:53", {}, {}, {}, {}, false},
      {"https://", {}, {}, {}, {}, false},
      {"https://a.test:65536", {}, {}, {}, {}, false},
      {"https://a.test:8o", {}, {}, {}, {}, false},
      {"https://1.2.3.256", {}, {}, {}, {}, false},
      {"https://bü.test", {}, {}, {}, {}, false},
      {"https://a b.test", {}, {}, {}, {}, false},
      {"https://[::1", {}, {}, {}, {}, false},
      {"https://[fe80::1%25eth0]", {}, {}, {}, {}, false},
      {"dot://a<b:853", {}, {}, {}, {}, false},
      {"https://user@", {}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference url; a mismatch ends the
    // whole test, including later rows.
    ASSERT_EQ(url.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(url->host, c.host);
    if (c.host) {
      EXPECT_EQ(url->host_kind, c.kind);
    }
    // A scheme's own default port reads as absent: https with 443 gives none, while doh with 443
    // keeps it.
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->ip.has_value(),
              c.host && (c.kind == UrlHostKind::Ipv4 || c.kind == UrlHostKind::Ipv6));
  }
}

TEST(Url, KeepsPathAndQueryAsWritten) {
  auto url = parse_url("ftp://files.test/a/b?x=1&y#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "ftp");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(default_port_of("ftp"), 21);
  EXPECT_EQ(default_port_of("dot"), std::nullopt);
}

}  // namespace
}  // namespace tarnix::core
