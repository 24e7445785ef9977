// The GeoIP database against a MaxMind DB written by MaxMind's own Perl
// writer and read back with mmdblookup, and the GEOIP and IP-ASN rules over it.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/acl/acl_rules.hpp"
#include "core/acl/geoip_database.hpp"
#include "core/acl/matchers.hpp"
#include "core/acl/rule_builder.hpp"
#include "test_support/geoip_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::acl {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// mmdblookup's answer for a path of the record, the value text without its
// type ("\"DE\"" or "64500"), or "" when it finds nothing.
std::string mmdblookup(const std::string& ip, const std::string& path) {
  const auto out = test::run_command("mmdblookup --file '" + test::test_geoip_database().string() +
                                     "' --ip " + ip + " " + path + " 2>/dev/null || true");
  const auto type = out.find(" <");
  if (type == std::string::npos) return "";
  const auto start = out.find_first_not_of(" \n", 0);
  return out.substr(start, type - start);
}

std::shared_ptr<AclRules> rules_from(const std::string& text, std::optional<GeoIpDatabase> db) {
  RuleBuilder builder;
  std::istringstream in(text);
  load_rule_file(builder, in, true);
  return build_acl_rules(std::move(builder), std::move(db), std::nullopt);
}

const std::vector<std::string> kProbeAddresses = {
    "127.0.0.1",        "127.255.0.9",    "10.231.77.9", "10.231.78.1",
    "10.231.79.200",    "10.231.80.3",    "10.231.81.1", "2001:db8:cc::5",
    "2001:db8:de:1::1", "2001:db8:ff::1", "::7f00:1",
};

TEST(GeoIpDatabase, AgreesWithMmdblookup) {
  auto opened = GeoIpDatabase::open(test::test_geoip_database());
  ASSERT_TRUE(opened);
  // The reader state must survive moves of the owning object.
  std::optional<GeoIpDatabase> db;
  db = std::move(opened);
  for (const auto& ip : kProbeAddresses) {
    SCOPED_TRACE(ip);
    const auto code = db->country_iso_code(make_address(ip));
    EXPECT_EQ(code ? "\"" + *code + "\"" : "", mmdblookup(ip, "country iso_code"));
    const auto asn = db->asn(make_address(ip));
    EXPECT_EQ(asn ? std::to_string(*asn) : "", mmdblookup(ip, "autonomous_system_number"));
  }
  // Spot checks, so that agreeing on nothing cannot pass.
  EXPECT_EQ(db->country_iso_code(make_address("127.0.0.1")), "DE");
  EXPECT_EQ(db->asn(make_address("127.0.0.1")), 64500u);
  EXPECT_EQ(db->country_iso_code(make_address("2001:db8:cc::5")), "CN");
  EXPECT_EQ(db->country_iso_code(make_address("10.231.79.200")), std::nullopt);
  EXPECT_EQ(db->asn(make_address("10.231.79.200")), 64503u);
  EXPECT_EQ(db->asn(make_address("10.231.81.1")), std::nullopt);
}

TEST(GeoIpDatabase, FilesThatAreNotDatabases) {
  test::TempDir dir;
  test::write_file(dir / "text.mmdb", "[Rule]\nGEOIP,CN,DIRECT\n");
  test::write_file(dir / "empty.mmdb", "");
  const auto whole = test::read_file(test::test_geoip_database());
  // The metadata sits at the end of the file: without it there is no database.
  test::write_file(dir / "cut.mmdb", std::string_view(whole).substr(0, whole.size() / 2));
  for (const char* name : {"text.mmdb", "empty.mmdb", "cut.mmdb", "missing.mmdb", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(GeoIpDatabase::open(dir / name));
  }
}

TEST(GeoRuleLookup, CountryThenAsn) {
  const auto rules = rules_from(
      "[Rule]\nGEOIP,de,REJECT\nGEOIP,CN,DIRECT\nIP-ASN,64500,PROXY\nIP-ASN,64501,PROXY\n"
      "IP-ASN,64503,DIRECT\n",
      GeoIpDatabase::open(test::test_geoip_database()));
  ASSERT_TRUE(rules->geoip);
  const std::vector<std::pair<std::string, std::optional<RulePolicy>>> cases{
      {"127.0.0.1:80", RulePolicy::Reject},    // country rule ahead of the ASN rule
      {"10.231.77.9:80", RulePolicy::Proxy},   // US has no rule: its ASN
      {"10.231.78.1:80", RulePolicy::Direct},  // CN
      {"10.231.79.1:80", RulePolicy::Direct},  // no country in the record: its ASN
      {"10.231.81.1:80", std::nullopt},        // not in the database
      {"[2001:db8:cc::1]:443", RulePolicy::Direct},
      {"[2001:db8:ff::1]:443", std::nullopt},
      {"cn.example:80", std::nullopt},  // names are not looked up
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(geo_rule_lookup(*rules, *parse_address(target)), expected);
  }

  // No country rules: straight to the ASN.
  const auto asn_only =
      rules_from("[Rule]\nIP-ASN,64500,PROXY\n", GeoIpDatabase::open(test::test_geoip_database()));
  EXPECT_EQ(geo_rule_lookup(*asn_only, *parse_address("127.0.0.1:80")), RulePolicy::Proxy);

  // Rules loaded but no database opened: nothing matches.
  const auto no_db = rules_from("[Rule]\nGEOIP,DE,REJECT\n", std::nullopt);
  EXPECT_EQ(geo_rule_lookup(*no_db, *parse_address("127.0.0.1:80")), std::nullopt);
}

TEST(IsCnIp, CountryOfTheAddress) {
  const auto rules =
      rules_from("[Rule]\nGEOIP,US,PROXY\n", GeoIpDatabase::open(test::test_geoip_database()));
  const std::vector<std::pair<std::string, bool>> cases{
      {"10.231.78.1", true},  {"10.231.80.3", true},     {"2001:db8:cc::9", true},
      {"127.0.0.1", false},   {"10.231.77.9", false},    {"10.231.79.1", false},
      {"10.231.81.1", false}, {"2001:db8:ff::1", false},
  };
  for (const auto& [ip, cn] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(is_cn_ip(*rules, make_address(ip)), cn);
  }

  // Without any country rule the answer is always false, database or not.
  const auto asn_only =
      rules_from("[Rule]\nIP-ASN,64502,DIRECT\n", GeoIpDatabase::open(test::test_geoip_database()));
  ASSERT_TRUE(asn_only->geoip);
  EXPECT_FALSE(is_cn_ip(*asn_only, make_address("10.231.78.1")));
}

}  // namespace
}  // namespace tarnix::core::acl
