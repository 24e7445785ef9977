// The configuration of the service's proxy core as the UI keeps and writes
// it: one Config for the whole run (held by the SettingsStore), changed by the
// stored preferences, the site settings and the proxy-mode switches, and sent
// as JSON text with every "setup".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/api/records/enums.hpp"
#include "ui/api/records/site_settings.hpp"

namespace tarnix::ui {

enum class CoreLogLevel { Trace, Debug, Info, Warn, Error };

// The file names under the acl folder that the core reads and the UI fills.
inline constexpr std::string_view kMainRuleName = "acl_auto_white.conf";
inline constexpr std::string_view kManualRuleName = "acl_manual.conf";
inline constexpr std::string_view kPlatformRuleName = "acl_platform.conf";
inline constexpr std::string_view kGeoIpName = "geoip-cn-private.mmdb";

struct Log {
  CoreLogLevel level = CoreLogLevel::Debug;
  std::string output = "console";
};

struct Acl {
  std::string main_rule_name{kMainRuleName};
  std::string manual_rule_name{kManualRuleName};
  std::string platform_rule_name{kPlatformRuleName};
  std::optional<std::string> geoip_name{std::string(kGeoIpName)};
  // Targets that always go direct (the API servers' base URLs); absent until
  // the first one is added.
  std::optional<std::vector<std::string>> white_host;
};

struct LocalDns {
  int mode = 2;
  std::string strategy = "fake_dns";
};

struct Dns {
  DnsPair platform = defaultSiteDns();
  std::optional<DnsPair> setting;
  LocalDns local_dns;
};

struct ControlPanel {
  bool report_log = false;
  ProxyMode proxy_mode = ProxyMode::AUTO_DNS;
};

struct Config {
  Log log;
  Acl acl;
  Dns dns;
  ControlPanel ctl;
};

Config defaultCoreConfig();

// Keys "log", "acl", "dns", "ctl" in this order. "log" and the three rule
// names are always the built-in texts; "geoip_name" and "white_host" appear
// only when set; "dns"."setting" is null when none is chosen.
nlohmann::ordered_json coreConfigToJson(const Config& config);

// The number the core's route decision and the proxy-policy message use.
constexpr int proxyModeNumber(ProxyMode mode) {
  return static_cast<int>(mode);
}

void setDnsSetting(Config& config, std::string secure, std::string bare);
void setPlatformDns(Config& config, std::string secure, std::string bare);

struct DnsPreset {
  std::string key;
  DnsPair pair;
};

// The DNS presets in the order the settings page lists them: "ali",
// "tencent", "baidu", "qihoo", "cloudflare".
std::span<const DnsPreset> dnsPresets();

// The preset of a key; an unknown key gives the built-in pair (the "ali"
// DNS-over-HTTPS entry and the default plain resolver).
DnsPair dnsPresetFor(std::string_view key);

// Appends without looking for duplicates; the list is made on first use.
void addWhiteHost(Acl& acl, std::string host);
void addConfigWhiteHost(Config& config, std::string host);

}  // namespace tarnix::ui
