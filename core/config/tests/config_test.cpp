/*
 * Checks read_config from the outside: which texts it refuses and with what message and position,
 * and which values it fills in for keys that are left out. The cases are put together from small
 * JSON fragments, with() completing them to a document and message_of() reducing a result to one
 * comparable string. Several tests pin down the difference between an absent key, a null and an
 * object that is present but incomplete.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarnix/build_settings.hpp"

namespace tarnix::core::config {
namespace {

// This is a bare member without outer braces, so it can be joined with others or repeated, as the
// duplicate key case does.
const std::string kLog = R"("log":{"level":"debug","output":"console"})";
const std::string kPair = R"({"secure":"tls://10.0.0.1","bare":"10.0.0.1"})";
// Built from kPair at start-up, which works because constants in one source file are initialised
// from top to bottom. Moving it above kPair would read a string that is not constructed yet.
const std::string kDns = R"("dns":{"platform":)" + kPair + "}";

// extra lands after the dns object, at the top level of the config, and must bring its own leading
// comma: with(",\"ctl\":{}") gives {log, dns, ctl}. An empty extra gives the smallest config these
// tests accept.
std::string with(const std::string& extra) {
  return "{" + kLog + "," + kDns + extra + "}";
}

// Returning "<ok>" for a successful read turns an unexpected success into an ordinary mismatch,
// since error() must not be called on a result that holds a value.
std::string message_of(const std::string& text) {
  auto r = read_config(text);
  return r ? "<ok>" : r.error().message;
}

TEST(ReadConfig, ErrorsName) {
  // The messages here carry no position. In the array forms the reported length is the index of
  // the first element that could not be done without. For a config holding only the log, element 1
  // is acl and has a default, element 2 is dns and has none, hence "invalid length 2". For dns
  // with only the platform pair, element 1 is setting, which must be present at least as null,
  // hence "invalid length 1".
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } const cases[] = {
      {"empty object reports the first required field", "{}", "missing field `log`"},
      {"empty text", "", "EOF while parsing a value"},
      {"trailing text", with("") + " x", "trailing characters"},
      {"key twice even when equal", "{" + kLog + "," + kLog + "," + kDns + "}",
       "duplicate field `log`"},
      {"level is a number", R"({"log":{"level":5,"output":"c"},)" + kDns + "}",
       "invalid type: integer `5`, expected a string"},
      {"ctl null", with(R"(,"ctl":null)"), "invalid type: null, expected struct ControlPanel"},
      {"acl null", with(R"(,"acl":null)"), "invalid type: null, expected struct Acl"},
      {"local_dns null", "{" + kLog + R"(,"dns":{"platform":)" + kPair + R"(,"local_dns":null}})",
       "invalid type: null, expected struct LocalDns"},
      {"ctl without report_log", with(R"(,"ctl":{})"), "missing field `report_log`"},
      {"proxy_mode 128", with(R"(,"ctl":{"report_log":true,"proxy_mode":128})"),
       "invalid value: integer `128`, expected i8"},
      {"proxy_mode 1.5", with(R"(,"ctl":{"report_log":true,"proxy_mode":1.5})"),
       "invalid type: floating point `1.5`, expected i8"},
      {"proxy_mode null", with(R"(,"ctl":{"report_log":true,"proxy_mode":null})"),
       "invalid type: null, expected i8"},
      {"report_log text", with(R"(,"ctl":{"report_log":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {"dns as one-element array", "{" + kLog + R"(,"dns":[)" + kPair + "]}",
       "invalid length 1, expected struct Dns with 3 elements"},
      {"config as one-element array", R"([{"level":"d","output":"c"}])",
       "invalid length 2, expected struct Config with 4 elements"},
      {"array with a value too many", R"({"log":["d","c","x"],)" + kDns + "}",
       "trailing characters"},
      {"module not a list", with(R"(,"acl":{"main_rule_name":"m","module":"x"})"),
       "invalid type: string \"x\", expected a sequence"},
      // The names are joined under the configuration directory by a root
      // service: only plain file names pass.
      {"main rule climbs out", with(R"(,"acl":{"main_rule_name":"../../etc/shadow"})"),
       "invalid value: string \"../../etc/shadow\", expected a plain file name"},
      {"absolute geoip", with(R"(,"acl":{"main_rule_name":"m","geoip_name":"/etc/x"})"),
       "invalid value: string \"/etc/x\", expected a plain file name"},
      {"module with separator", with(R"(,"acl":{"main_rule_name":"m","module":["a","b\\c"]})"),
       "invalid value: string \"b\\\\c\", expected a plain file name"},
      {"manual rule is ..", with(R"(,"acl":{"main_rule_name":"m","manual_rule_name":".."})"),
       "invalid value: string \"..\", expected a plain file name"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure. As the check is an EXPECT, the remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.text), c.message);
  }
}

TEST(ReadConfig, ErrorsArePlacedWhereReadingStopped) {
  // Lines and columns count from 1. On the second line two blanks, "log":, a blank, the brace,
  // "level": and another blank fill columns 1 to 19, so the 5 stands at column 20.
  auto r = read_config("{\n  \"log\": {\"level\": 5, \"output\": \"c\"}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid type: integer `5`, expected a string at line 2 column 20");
  // A missing field is noticed at the closing brace, here column 2.
  r = read_config("{}");
  EXPECT_EQ(r.error().display(), "missing field `log` at line 1 column 2");
}

TEST(ReadConfig, DefaultsApplyOnlyToAbsentKeys) {
  auto c = read_config(with(""));
  // Has to be an ASSERT: going on to c-> with a failed result would be undefined behaviour.
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->log.level, "debug");
  EXPECT_EQ(c->log.output, "console");
  // With acl absent altogether the default object applies, file names included. An acl that is
  // present without manual_rule_name leaves that name unset, as OptionalsAndArrayForms checks.
  EXPECT_EQ(c->acl.main_rule_name, "default.conf");
  EXPECT_EQ(c->acl.manual_rule_name, "acl_manual.conf");
  EXPECT_EQ(c->acl.platform_rule_name, "acl_platform.conf");
  EXPECT_FALSE(c->acl.geoip_name || c->acl.module || c->acl.white_host);
  EXPECT_FALSE(c->ctl.report_log);
  // The mode is 1 when the whole ctl object is absent, but 0 when ctl is present and lacks only
  // proxy_mode, as the next read shows.
  EXPECT_EQ(c->ctl.proxy_mode, 1);
  EXPECT_EQ(c->dns.platform.secure, "tls://10.0.0.1");
  EXPECT_FALSE(c->dns.setting);
  EXPECT_EQ(c->dns.local_dns.strategy, "fake_dns");
  EXPECT_EQ(c->dns.local_dns.direct_dns, std::string(build::kDefaultDirectDns));
  EXPECT_EQ(c->dns.local_dns.proxy_dns, std::string(build::kDefaultProxyDns));

  c = read_config(with(R"(,"ctl":{"report_log":true})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ctl.report_log);
  EXPECT_EQ(c->ctl.proxy_mode, 0);

  // These are both ends of the i8 range; 128, one past the upper end, is among the error cases
  // above.
  for (const char* mode : {"127", "-128"}) {
    c = read_config(with(std::string(R"(,"ctl":{"report_log":false,"proxy_mode":)") + mode + "}"));
    ASSERT_TRUE(c) << mode;
    EXPECT_EQ(c->ctl.proxy_mode, std::stoi(mode));
  }
}

TEST(ReadConfig, LocalDnsGivenIsNotMixedWithTheDefault) {
  // Giving local_dns replaces the default object as a whole. The two server addresses stay unset
  // here, although they are filled in when local_dns is absent.
  auto c = read_config("{" + kLog + R"(,"dns":{"platform":)" + kPair +
                       R"(,"local_dns":{"strategy":"direct","mode":{"a":[1]}}}})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->dns.local_dns.strategy, "direct");
  EXPECT_FALSE(c->dns.local_dns.direct_dns);
  EXPECT_FALSE(c->dns.local_dns.proxy_dns);

  // Letter case is not checked here; the local DNS server refuses it later.
  c = read_config("{" + kLog + R"(,"dns":{"platform":)" + kPair +
                  R"(,"local_dns":{"strategy":"Fake_DNS"}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dns.local_dns.strategy, "Fake_DNS");
}

TEST(ReadConfig, OptionalsAndArrayForms) {
  // Null reads as unset for setting and white_host, while an empty module list counts as set, so
  // the test looks at presence and emptiness separately. The unknown key is skipped together with
  // its nested value.
  auto c = read_config("{" + kLog + R"(,"dns":{"platform":)" + kPair + R"(,"setting":null},)" +
                       R"("acl":{"main_rule_name":"main.conf","module":[],"white_host":null,)" +
                       R"("unknown":[{"x":null}]}})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_FALSE(c->dns.setting);
  ASSERT_TRUE(c->acl.module);
  EXPECT_TRUE(c->acl.module->empty());
  EXPECT_FALSE(c->acl.white_host);
  EXPECT_FALSE(c->acl.manual_rule_name);

  // Elements are matched by position. The null stands for setting, and the trailing local_dns and
  // proxy_mode may be left off, taking their defaults.
  c = read_config(R"({"log":["debug","console"],"dns":[)" + kPair + R"(,null],"ctl":[true]})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->log.level, "debug");
  EXPECT_EQ(c->log.output, "console");
  EXPECT_FALSE(c->dns.setting);
  EXPECT_EQ(c->dns.local_dns.strategy, "fake_dns");
  EXPECT_TRUE(c->ctl.report_log);
  EXPECT_EQ(c->ctl.proxy_mode, 0);

  // In an array null is not the same as leaving an element out: the second position belongs to
  // acl, which has a default but does not accept null.
  c = read_config(R"([["d","c"],null,{"platform":)" + kPair + R"(}])");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "invalid type: null, expected struct Acl");
}

}  // namespace
}  // namespace tarnix::core::config
