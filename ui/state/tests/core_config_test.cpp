// The configuration as the UI writes it, read back by the service's own
// configuration reader and DNS server parser.
#include "ui/state/core_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/dns/name_server.hpp"

namespace tarnix::ui {
namespace {

// Sends the config through real JSON text, so writer and reader must agree on key names and types.
// A failed read is recorded without ending the test and gives a default Config, so the caller's
// checks go on against default values instead of dereferencing an error.
core::config::Config readBack(const Config& config) {
  const std::string text = coreConfigToJson(config).dump();
  auto read = core::config::read_config(text);
  EXPECT_TRUE(read) << text << "\n" << (read ? "" : read.error().display());
  return read ? *read : core::config::Config{};
}

// Compares the whole dumped text, so the order of the keys counts as well as their values. An
// unset dns.setting is still written, as null, while an acl without white hosts has no white_host
// key.
TEST(CoreConfig, DefaultsAreWrittenInOrder) {
  const std::string expected =
      R"({"log":{"level":"debug","output":"console"},)"
      R"("acl":{"main_rule_name":"acl_auto_white.conf","manual_rule_name":"acl_manual.conf",)"
      R"("platform_rule_name":"acl_platform.conf","geoip_name":"geoip-cn-private.mmdb"},)"
      R"("dns":{"platform":{"secure":")" +
      defaultSiteDns().secure + R"(","bare":")" + defaultSiteDns().bare +
      R"("},"setting":null,"local_dns":{"mode":2,"strategy":"fake_dns"}},)"
      R"("ctl":{"report_log":false,"proxy_mode":3}})";
  EXPECT_EQ(coreConfigToJson(defaultCoreConfig()).dump(), expected);
}

TEST(CoreConfig, LogAndRuleNamesAreAlwaysTheBuiltInTexts) {
  Config config = defaultCoreConfig();
  config.log = Log{CoreLogLevel::Error, "file"};
  config.acl.main_rule_name = "other.conf";
  // Unlike the names, geoip_name follows the config in being present or absent: after the reset
  // its key is gone from the acl object below, while main_rule_name keeps the built-in text in
  // spite of "other.conf".
  config.acl.geoip_name.reset();
  const auto json = coreConfigToJson(config);
  EXPECT_EQ(json["log"].dump(), R"({"level":"debug","output":"console"})");
  EXPECT_EQ(json["acl"].dump(),
            R"({"main_rule_name":"acl_auto_white.conf","manual_rule_name":"acl_manual.conf",)"
            R"("platform_rule_name":"acl_platform.conf"})");
}

TEST(CoreConfig, EveryModeAndPresetReadsBackInTheService) {
  // The wire numbers are spelled out instead of cast from the enum, so a renumbered enum fails
  // here. The row of numbers has a gap: no mode in the table is written as 2.
  const struct {
    ProxyMode mode;
    int number;
  } modes[] = {{ProxyMode::GLOBAL_PROXY, 0},
               {ProxyMode::AUTO_WHITE, 1},
               {ProxyMode::AUTO_DNS, 3},
               {ProxyMode::DIRECT, 4}};
  std::vector<std::string> keys;
  for (const auto& preset : dnsPresets())
    keys.push_back(preset.key);
  // The unknown key goes through the same checks, because dnsPresetFor gives a full pair for it
  // too.
  keys.push_back("no-such-preset");

  for (const auto& [mode, number] : modes) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(enumText(mode)) + " " + key);
      // Each combination needs a fresh config: addConfigWhiteHost appends, so a reused one would
      // carry the hosts of earlier rounds into the white_host check.
      Config config = defaultCoreConfig();
      config.ctl.proxy_mode = mode;
      const DnsPair preset = dnsPresetFor(key);
      setDnsSetting(config, preset.secure, preset.bare);
      // These documentation addresses differ from the preset's pair, so a mix-up of dns.setting
      // and dns.platform would show.
      setPlatformDns(config, "doh://192.0.2.53:443#dns.test", "192.0.2.53");
      addConfigWhiteHost(config, "https://192.0.2.10");
      addConfigWhiteHost(config, "https://api.example.test:8443");

      const auto read = readBack(config);
      EXPECT_EQ(read.ctl.proxy_mode, number);
      EXPECT_FALSE(read.ctl.report_log);
      EXPECT_EQ(read.log.level, "debug");
      EXPECT_EQ(read.log.output, "console");
      // The setting is optional and is dereferenced next, so an empty one has to stop here; that
      // also skips the remaining combinations.
      ASSERT_TRUE(read.dns.setting);
      EXPECT_EQ(read.dns.setting->secure, preset.secure);
      EXPECT_EQ(read.dns.setting->bare, preset.bare);
      EXPECT_EQ(read.dns.platform.secure, "doh://192.0.2.53:443#dns.test");
      EXPECT_EQ(read.dns.platform.bare, "192.0.2.53");
      EXPECT_EQ(read.dns.local_dns.strategy, "fake_dns");
      EXPECT_EQ(read.acl.main_rule_name, "acl_auto_white.conf");
      EXPECT_EQ(read.acl.manual_rule_name, "acl_manual.conf");
      EXPECT_EQ(read.acl.platform_rule_name, "acl_platform.conf");
      EXPECT_EQ(read.acl.geoip_name, "geoip-cn-private.mmdb");
      // white_host is optional as well. Comparing it with a plain vector fails when it is empty,
      // so no separate check for presence is needed.
      EXPECT_EQ(read.acl.white_host,
                (std::vector<std::string>{"https://192.0.2.10", "https://api.example.test:8443"}));
    }
  }
}

// A null setting and a missing white_host key both arrive as empty optionals. The mode number 3 is
// that of AUTO_DNS in the table above.
TEST(CoreConfig, DefaultReadsBackWithoutOptionalParts) {
  const auto read = readBack(defaultCoreConfig());
  EXPECT_FALSE(read.dns.setting);
  EXPECT_FALSE(read.acl.white_host);
  EXPECT_EQ(read.dns.platform.secure, defaultSiteDns().secure);
  EXPECT_EQ(read.ctl.proxy_mode, 3);
}

// A preset the service cannot parse would be skipped silently there.
TEST(CoreConfig, PresetServersAreUsableByTheService) {
  std::vector<std::string> keys;
  for (const auto& preset : dnsPresets())
    keys.push_back(preset.key);
  // Pins the keys and their order; a preset added, removed or moved has to be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ali", "tencent", "baidu", "qihoo", "cloudflare"}));

  for (const auto& preset : dnsPresets()) {
    SCOPED_TRACE(preset.key);
    EXPECT_TRUE(preset.pair.secure.starts_with("doh://"));
    const auto secure = core::dns::parse_name_server(preset.pair.secure);
    // Stops before the parsed server is dereferenced. The scoped trace names the preset that
    // failed.
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->transport, core::dns::DnsTransport::Https);
    EXPECT_EQ(secure->port, 443);
    EXPECT_TRUE(secure->tls_server_name && !secure->tls_server_name->empty());
    const auto bare = core::dns::parse_name_server(preset.pair.bare);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->transport, core::dns::DnsTransport::Udp);
    EXPECT_TRUE(bare->ip.is_v4());
  }
}

// The default pair is checked from two sides: its secure half is that of "ali", its bare half that
// of the default platform DNS. Keys are matched with their case, so "Cloudflare" counts as unknown
// and gets the same pair.
TEST(CoreConfig, UnknownPresetGivesTheDefaultPair) {
  const DnsPair fallback = dnsPresetFor("unknown");
  EXPECT_EQ(fallback.secure, dnsPresetFor("ali").secure);
  EXPECT_EQ(fallback.bare, defaultCoreConfig().dns.platform.bare);
  EXPECT_EQ(dnsPresetFor("cloudflare").bare, "1.1.1.1");
  EXPECT_EQ(dnsPresetFor("Cloudflare").secure, fallback.secure);
}

TEST(CoreConfig, WhiteHostsKeepOrderAndDuplicates) {
  Config config = defaultCoreConfig();
  EXPECT_FALSE(coreConfigToJson(config)["acl"].contains("white_host"));
  for (const char* host : {"https://current.test", "https://a.test", "https://current.test"})
    addConfigWhiteHost(config, host);
  EXPECT_EQ(coreConfigToJson(config)["acl"]["white_host"].dump(),
            R"(["https://current.test","https://a.test","https://current.test"])");
}

}  // namespace
}  // namespace tarnix::ui
