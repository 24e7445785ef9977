// Rule files loaded into tables and the answers the tables then give.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/acl/acl_rules.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"

namespace tarnix::core::acl {
namespace {

// Policies become text so that the expected answers in the case table can be plain strings, with
// "-" for no match.
std::string word(std::optional<RulePolicy> policy) {
  if (!policy) return "-";
  switch (*policy) {
    case RulePolicy::Proxy:
      return "PROXY";
    case RulePolicy::Direct:
      return "DIRECT";
    case RulePolicy::Reject:
      return "REJECT";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

// The rule steps of a route decision, in their order.
std::optional<RulePolicy> rule_answer(const AclRules& rules, const Address& target) {
  // The first step with an answer wins. With the rules "DOMAIN,ad.example.org,PROXY" and
  // "DOMAIN-KEYWORD,ad,DIRECT", the target ad.example.org:80 gets PROXY, because the exact table
  // is asked before the keywords. The three name steps keep the order of match_domain_rules, so a
  // "dns:" probe and a target probe for the same name should agree.
  if (auto policy = match_ip_cidr(rules.cidr_v4_rules, rules.cidr_v6_rules, target)) return policy;
  if (auto policy = match_exact_domain(rules.domain_rules, target)) return policy;
  if (auto policy = match_domain_suffix(rules.suffix_rules, target)) return policy;
  return match_keyword(rules.keyword_rules, target);
}

// A probe is a target text ("name:port", "ip:port", "[v6]:port"), or
//   "dns:NAME"     the answer for the local DNS resolver
//   "country:XX"   the stored country rule
//   "asn:N"        the stored ASN rule
//   "keywords"     the keyword list, "kw=POLICY,..."
//   "size"         the number of rules in all tables
std::string probe(const AclRules& rules, const std::string& what) {
  // The special forms are tested before parse_address sees the text, so they must stay ahead of
  // it. This one passes a bare name and therefore skips the network rules.
  if (what.starts_with("dns:")) return word(match_domain_rules(rules, what.substr(4)));
  if (what.starts_with("country:")) {
    // Looks for the key exactly as written in the probe, without lowering it. That is how
    // "country:Us" can show that only "us" was stored.
    auto it = rules.country_rules.find(what.substr(8));
    return it == rules.country_rules.end() ? "-" : word(it->second);
  }
  if (what.starts_with("asn:")) {
    // The suffix must be a number: std::stoul throws on text without leading digits, which would
    // fail the test.
    auto it = rules.asn_rules.find(static_cast<std::uint32_t>(std::stoul(what.substr(4))));
    return it == rules.asn_rules.end() ? "-" : word(it->second);
  }
  if (what == "keywords") {
    std::string list;
    // Lists the keywords in the order match_keyword scans them, so the expected string also pins
    // down which of two matching keywords wins. An empty keyword shows up as "=DIRECT".
    for (const auto& [keyword, policy] : rules.keyword_rules) {
      if (!list.empty()) list += ',';
      list += keyword + "=" + word(policy);
    }
    return list;
  }
  // Counts over all tables, which shows that a rejected line has left nothing behind in some other
  // table as well.
  if (what == "size") {
    return std::to_string(rules.domain_rules.size() + rules.suffix_rules.size() +
                          rules.keyword_rules.size() + rules.cidr_v4_rules.size() +
                          rules.cidr_v6_rules.size() + rules.country_rules.size() +
                          rules.asn_rules.size());
  }
  auto target = parse_address(what);
  // A mistyped probe gives a text that equals no policy word, so the case fails with the probe
  // named instead of reading an empty optional.
  if (!target) return "bad probe " + what;
  return word(rule_answer(rules, *target));
}

// One scenario: the texts to load and the answers wanted afterwards. No database is opened for
// these cases, so geo rules can only be checked through the "country:", "asn:" and "size" probes.
struct LoadCase {
  // Shown by SCOPED_TRACE when an expectation in the case fails.
  std::string name;
  std::vector<std::string> files;  // loaded in this order into one builder
  // Handed to load_rule_file; when false, GEOIP and IP-ASN lines are dropped.
  bool geoip_configured;
  std::vector<std::pair<std::string, std::string>> expect;  // probe, answer
};

// The long comment places the next line across a read boundary. "[Rule]" with its LF takes 7
// bytes, "#" one, the filler 8180 and the last LF one, 8189 in all. The first 8192-byte chunk thus
// ends after "DOM" of "DOMAIN,straddle.com,PROXY", and the loader has to join the rest from the
// next chunk. Changing the filler length or the chunk size moves that cut.
std::vector<LoadCase> load_cases() {
  // A line that starts before and ends after the first 8 KiB of the file.
  const std::string long_comment = "[Rule]\n#" + std::string(8180, 'x') + "\n";
  return {
      {"no section line, no rules",
       {"DOMAIN,a.com,PROXY\nIP-CIDR,1.0.0.0/8,PROXY\n"},
       false,
       {{"a.com:80", "-"}, {"size", "0"}}},
      {"byte-order mark hides the section line",
       {"\xEF\xBB\xBF[Rule]\nDOMAIN,a.com,PROXY\n"},
       false,
       {{"a.com:80", "-"}}},
      {"a later trimmed section line still starts the section",
       {"\xEF\xBB\xBF[Rule]\nDOMAIN,a.com,PROXY\n \t[Rule]\xE3\x80\x80\r\nDOMAIN,b.com,DIRECT\r\n"},
       false,
       {{"a.com:80", "-"}, {"b.com:80", "DIRECT"}}},
      {"a bracket line ends the file",
       {"[Rule]\nDOMAIN,a.com,PROXY\n[General]\nDOMAIN,b.com,PROXY\n[Rule]\nDOMAIN,c.com,PROXY\n"},
       false,
       {{"a.com:1", "PROXY"}, {"b.com:1", "-"}, {"c.com:1", "-"}}},
      {"trimming, comments, empty lines, extra fields",
       {"[Rule]\n  DOMAIN,a.com,DIRECT  \n\tDOMAIN,b.com, REJECT \n"
        "\xE3\x80\x80"
        "DOMAIN,c.com,PROXY\xC2\xA0\n# DOMAIN,d.com,PROXY\nDOMAIN ,e.com,PROXY\n\n"
        "DOMAIN,f.com,DIRECT,extra,fields\n"},
       false,
       {{"a.com:1", "DIRECT"},
        {"b.com:1", "REJECT"},
        {"c.com:1", "PROXY"},
        {"d.com:1", "-"},
        {"e.com:1", "-"},
        {"f.com:1", "DIRECT"}}},
      {"non-ASCII and invalid UTF-8 lines are skipped, even bracket lines",
       {"[Rule]\nDOMAIN,g.com,PROXY # \xC3\xA9\nDOMAIN,h\xC3\xA9.com,PROXY\n[\xFF\n"
        "DOMAIN,i.com,DIRECT\n[\xC3\xA9]\nDOMAIN,j.com,REJECT\n"},
       false,
       {{"g.com:1", "-"},
        {"h\xC3\xA9.com:1", "-"},
        {"i.com:1", "DIRECT"},
        {"j.com:1", "REJECT"},
        {"size", "2"}}},
      {"policy words",
       {"[Rule]\nDOMAIN,a.com,REJECT-DROP\nDOMAIN,b.com,direct\nDOMAIN,c.com,REJECTED\n"
        "DOMAIN,d.com,PROX\nDOMAIN,e.com\nDOMAIN\nDOMAIN,f.com,\n"},
       false,
       {{"a.com:1", "REJECT"},
        {"b.com:1", "-"},
        {"c.com:1", "REJECT"},
        {"d.com:1", "-"},
        {"e.com:1", "-"},
        {"size", "2"}}},
      {"domain and suffix values normalised, first rule wins, case kept",
       {"[Rule]\nDOMAIN-SUFFIX, .example.com. ,DIRECT\nDOMAIN-SUFFIX,example.com,PROXY\n"
        "DOMAIN,Exact.org.,REJECT\nDOMAIN,Exact.org,PROXY\n"},
       false,
       {{"example.com:443", "DIRECT"},
        {"www.example.com.:443", "DIRECT"},
        {"a.b.example.com:1", "DIRECT"},
        {"EXAMPLE.com:443", "-"},
        {"badexample.com:443", "-"},
        {"com:443", "-"},
        {"Exact.org:80", "REJECT"},
        {".Exact.org..:80", "REJECT"},
        {"exact.org:80", "-"},
        {"www.Exact.org:80", "-"},
        {"dns:www.example.com.", "DIRECT"},
        {"dns:Exact.org", "REJECT"}}},
      {"earlier file wins for names, later file for networks and geo keys",
       {"[Rule]\nDOMAIN-SUFFIX,example.com,DIRECT\nDOMAIN-KEYWORD,ads,DIRECT\n"
        "IP-CIDR,10.0.0.0/8,DIRECT\nGEOIP,CN,DIRECT\nIP-ASN,4134,DIRECT\n",
        "[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nDOMAIN-KEYWORD,ads,PROXY\n"
        "IP-CIDR,10.0.0.0/8,REJECT\nGEOIP,cn,PROXY\nIP-ASN,4134,REJECT\n"},
       true,
       {{"www.example.com:443", "DIRECT"},
        {"ads.net:443", "DIRECT"},
        {"10.1.1.1:80", "REJECT"},
        {"country:cn", "PROXY"},
        {"asn:4134", "REJECT"}}},
      {"keyword contained in an earlier one replaces it",
       {"[Rule]\nDOMAIN-KEYWORD,google,PROXY\nDOMAIN-KEYWORD,oogle,DIRECT\n"},
       false,
       {{"keywords", "oogle=DIRECT"}, {"www.google.com:443", "DIRECT"}}},
      {"keyword containing an earlier one is dropped",
       {"[Rule]\nDOMAIN-KEYWORD,oogle,DIRECT\nDOMAIN-KEYWORD,google,PROXY\n"
        "DOMAIN-KEYWORD,oogle,REJECT\n"},
       false,
       {{"keywords", "oogle=DIRECT"}, {"www.google.com:443", "DIRECT"}}},
      {"one general keyword replaces several, list sorted",
       {"[Rule]\nDOMAIN-KEYWORD,zzz,DIRECT\nDOMAIN-KEYWORD,abc,PROXY\nDOMAIN-KEYWORD,xbcx,PROXY\n"
        "DOMAIN-KEYWORD,bc,REJECT\nDOMAIN-KEYWORD,a,PROXY\n"},
       false,
       {{"keywords", "a=PROXY,bc=REJECT,zzz=DIRECT"}}},
      {"keyword in the name as given, case-sensitive, first in list order",
       {"[Rule]\nDOMAIN-KEYWORD,track,REJECT\nDOMAIN-KEYWORD,ad,DIRECT\n"
        "DOMAIN,ad.example.org,PROXY\n"},
       false,
       {{"ad.track.com:80", "DIRECT"},
        {"x.track.com.:80", "REJECT"},
        {"Track.com:80", "-"},
        {"ad.example.org:80", "PROXY"},
        {"dns:ad.example.org", "PROXY"},
        {"dns:my.track.net", "REJECT"},
        {"10.0.0.1:80", "-"}}},
      {"empty keyword removes all before it and matches every name",
       {"[Rule]\nDOMAIN-KEYWORD,foo,PROXY\nDOMAIN-KEYWORD,,DIRECT\nDOMAIN-KEYWORD,bar,REJECT\n"},
       false,
       {{"keywords", "=DIRECT"}, {"bar.com:80", "DIRECT"}, {"x:1", "DIRECT"}, {"1.2.3.4:80", "-"}}},
      {"same network twice: the later policy",
       {"[Rule]\nIP-CIDR,10.0.0.0/8,PROXY\nIP-CIDR,10.0.0.0/8,DIRECT\n"},
       false,
       {{"10.2.3.4:80", "DIRECT"}, {"size", "1"}}},
      {"network fields that are not exactly one network",
       {"[Rule]\nIP-CIDR,192.168.1.1,PROXY\nIP-CIDR,192.168.2.0/33,PROXY\n"
        "IP-CIDR, 192.168.3.0/24,PROXY\nIP-CIDR,192.168.4.0/24 ,PROXY\n"
        "IP-CIDR,192.168.5.0/24x,PROXY\nIP-CIDR,192.168.06.0/24,PROXY\n"
        "IP-CIDR,fe80::/10%1,PROXY\nIP-CIDR,fe80::1%1/64,PROXY\nIP-CIDR,2001:db8::/129,PROXY\n"
        "IP-CIDR,192.168.7.0/,PROXY\nIP-CIDR,192.168.8.0/+8,PROXY\nIP-CIDR,1.2.3/24,PROXY\n"
        "IP-CIDR,192.168.9.0/24\x01,PROXY\n" +
        std::string("IP-CIDR,192.168.10.0\0junk/24,PROXY\n", 35)},
       false,
       {{"size", "0"}}},
      {"IPv6 networks, prefix 0, families kept apart",
       {"[Rule]\nIP-CIDR,2001:db8::/32,REJECT\nIP-CIDR,0.0.0.0/0,DIRECT\n"
        "IP-CIDR,::ffff:0:0/96,PROXY\n"},
       false,
       {{"[2001:db8::1]:443", "REJECT"},
        {"[2001:db9::1]:443", "-"},
        {"8.8.8.8:53", "DIRECT"},
        {"[::ffff:8.8.8.8]:53", "PROXY"},
        {"example.com:80", "-"}}},
      {"overlapping networks: lower written address first, then shorter prefix",
       {"[Rule]\nIP-CIDR,10.9.9.9/8,REJECT\nIP-CIDR,10.5.0.0/24,PROXY\n"
        "IP-CIDR,10.5.0.0/16,DIRECT\nIP-CIDR,10.200.0.0/16,PROXY\n"},
       false,
       {{"10.5.0.7:80", "DIRECT"},
        {"10.5.9.9:80", "DIRECT"},
        {"10.200.0.1:80", "REJECT"},
        {"10.0.0.0:80", "REJECT"},
        {"10.255.255.255:80", "REJECT"},
        {"11.0.0.0:80", "-"},
        {"9.255.255.255:80", "-"}}},
      {"geo rules dropped without a configured database",
       {"[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,4134,PROXY\n"},
       false,
       {{"country:cn", "-"}, {"asn:4134", "-"}, {"size", "0"}}},
      {"geo rules: the value decides the table, country codes lower-cased",
       {"[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,+4134,PROXY\nIP-ASN,AS9808,REJECT\nGEOIP,4837,DIRECT\n"
        "GEOIP,4294967296,PROXY\nIP-ASN,+,PROXY\nIP-ASN,-5,PROXY\nGEOIP,Us,PROXY\n"
        "GEOIP,us,REJECT\nGEOIP,0,DIRECT\n"},
       true,
       {{"country:cn", "DIRECT"},
        {"asn:4134", "PROXY"},
        {"country:as9808", "REJECT"},
        {"asn:4837", "DIRECT"},
        {"country:4294967296", "PROXY"},
        {"country:+", "PROXY"},
        {"country:-5", "PROXY"},
        {"country:us", "REJECT"},
        {"country:Us", "-"},
        {"asn:0", "DIRECT"}}},
      {"FINAL and RULE-SET lines change nothing",
       {"[Rule]\nFINAL,DIRECT\nFINAL,x,PROXY\nFINAL\nRULE-SET,https://example.com/r.list,PROXY\n"
        "DOMAIN-SUFFIX\nDOMAIN-SUFFIX,a.com\n"},
       false,
       {{"size", "0"}}},
      {"CRLF lines, last line without LF",
       {"[Rule]\r\nDOMAIN,a.com,DIRECT\r\nDOMAIN,b.com,PROXY"},
       false,
       {{"a.com:1", "DIRECT"}, {"b.com:1", "PROXY"}}},
      {"lines longer than and across the read buffer",
       {long_comment + "DOMAIN,straddle.com,PROXY\nDOMAIN-KEYWORD," + std::string(20000, 'k') +
        ",DIRECT\nDOMAIN,after.com,REJECT"},
       false,
       {{"straddle.com:1", "PROXY"}, {"after.com:1", "REJECT"}, {"size", "3"}}},
  };
}

TEST(RuleFile, LoadsAndMatches) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh builder for each case, so no rule leaks into the next one.
    RuleBuilder builder;
    // The files of one case share the builder, which is what lets a case show whether the earlier
    // or the later file wins.
    for (const auto& text : c.files) {
      std::istringstream in(text);
      load_rule_file(builder, in, c.geoip_configured);
    }
    // The tables are built only after the last file is loaded, because the builder is moved from
    // here.
    const auto rules = build_acl_rules(std::move(builder), std::nullopt, std::nullopt);
    for (const auto& [what, answer] : c.expect) {
      EXPECT_EQ(probe(*rules, what), answer) << "probe " << what;
    }
  }
}

// The whole text is shorter than one chunk, so the very first read hits the end of the stream and
// throws. The rules must still arrive, since read_chunk catches the exception and takes the byte
// count from gcount().
TEST(RuleFile, StreamThatThrowsAtItsEnd) {
  RuleBuilder builder;
  std::istringstream in("[Rule]\nDOMAIN,a.com,DIRECT\nDOMAIN,b.com,PROXY");
  // The read at the end sets eofbit and failbit together, and either of them is enough to throw
  // with this mask.
  in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
  load_rule_file(builder, in, false);
  // The second rule has no LF, so a count of 2 also shows that the pending last line is handed
  // over after the exception.
  EXPECT_EQ(builder.domain_rules.size(), 2u);
}

// Unlike the domain rules, the set compares targets as they are: case, a trailing dot, the port
// and the IPv6 scope id all count. A mapped IPv4 address is a different target from the plain one.
TEST(WhiteHost, ExactTargetsOnly) {
  // The parse results are dereferenced unchecked, so these texts must be valid targets.
  const WhiteHostSet set{*parse_address("a.com:443"), *parse_address("1.2.3.4:80"),
                         *parse_address("[fe80::1%2]:80")};
  const std::vector<std::pair<std::string, bool>> cases{
      {"a.com:443", true},      {"a.com:80", false},     {"A.com:443", false},
      {"a.com.:443", false},    {"1.2.3.4:80", true},    {"1.2.3.4:81", false},
      {"[fe80::1%2]:80", true}, {"[fe80::1]:80", false}, {"[::ffff:1.2.3.4]:80", false},
  };
  for (const auto& [target, direct] : cases) {
    SCOPED_TRACE(target);
    const std::optional<RulePolicy> expected =
        direct ? std::optional(RulePolicy::Direct) : std::nullopt;
    EXPECT_EQ(white_host_contains(set, *parse_address(target)), expected);
  }
  // An empty set gives no answer rather than a policy.
  EXPECT_FALSE(white_host_contains(WhiteHostSet{}, *parse_address("a.com:443")));
}

// Uses the overload that takes an address without a port, and checks that each family is matched
// against its own list only.
TEST(MatchIpCidr, BareAddresses) {
  RuleBuilder builder;
  std::istringstream in("[Rule]\nIP-CIDR,192.0.2.0/24,REJECT\nIP-CIDR,2001:db8::/32,DIRECT\n");
  load_rule_file(builder, in, false);
  const auto rules = build_acl_rules(std::move(builder), std::nullopt, std::nullopt);
  // Captures the rules by reference and turns the text into an address; make_address throws on
  // malformed text.
  const auto match = [&](const char* ip) {
    return match_ip_cidr(rules->cidr_v4_rules, rules->cidr_v6_rules,
                         boost::asio::ip::make_address(ip));
  };
  EXPECT_EQ(match("192.0.2.200"), RulePolicy::Reject);
  EXPECT_EQ(match("2001:db8:1::5"), RulePolicy::Direct);
  // One past the /24, which ends at 192.0.2.255.
  EXPECT_EQ(match("192.0.3.1"), std::nullopt);
  EXPECT_EQ(match("::ffff:192.0.2.1"), std::nullopt);
}

// Fills the cache to its 32 entries and adds one more, to see which entry has to go. The order of
// the calls matters, because a successful find also changes which entry is the oldest in use.
TEST(DecisionCache, KeepsTheLast32TargetsWithoutExpiry) {
  DecisionCache cache;
  // Builds distinct targets that differ only in the host number; the port stays 443.
  const auto target = [](int i) { return Address::domain("host" + std::to_string(i), 443); };
  for (int i = 0; i < 32; ++i)
    cache.store(target(i), RulePolicy::Direct);
  // Same host, other port: its own entry; touching host0 keeps it.
  EXPECT_EQ(cache.find(Address::domain("host0", 80)), std::nullopt);
  // Without this find, host0 would be the oldest entry and the next store would evict it instead
  // of host1.
  EXPECT_EQ(cache.find(target(0)), RulePolicy::Direct);
  // The 33rd target, one more than the cache holds, so this store forces the eviction.
  cache.store(Address::domain("host0", 80), RulePolicy::Reject);
  EXPECT_EQ(cache.find(target(1)), std::nullopt);  // least recently used, evicted
  EXPECT_EQ(cache.find(target(0)), RulePolicy::Direct);
  EXPECT_EQ(cache.find(Address::domain("host0", 80)), RulePolicy::Reject);
  // 33 targets were stored and one was evicted, so the size is back at the capacity of 32.
  EXPECT_EQ(cache.entries.size(), DecisionCache::kCapacity);
}

TEST(ParsePolicy, Words) {
  // The byte values are written out as numbers, so reordering the policies makes this test fail.
  EXPECT_EQ(policy_byte(parse_policy("PROXY")), 0);
  EXPECT_EQ(policy_byte(parse_policy(" DIRECT\t")), 1);
  // Only the beginning has to be REJECT; what follows does not change the byte.
  EXPECT_EQ(policy_byte(parse_policy("REJECT-TINYGIF")), 2);
  // Policy words are case-sensitive, and an unknown word gives the same byte as an empty field.
  EXPECT_EQ(policy_byte(parse_policy("Proxy")), kNoMatch);
  EXPECT_EQ(policy_byte(parse_policy("")), kNoMatch);
}

}  // namespace
}  // namespace tarnix::core::acl
