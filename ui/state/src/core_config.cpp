/*
 * Builds the core's configuration as ordered JSON and holds the DNS presets that can be put into
 * it. The setters change a Config in place and send nothing; a change reaches the core with the
 * next JSON made from that Config. The preset table is built once and shared by the list and the
 * lookup.
 */
#include "ui/state/core_config.hpp"

#include <utility>

#include "tarnix/build_settings.hpp"

namespace tarnix::ui {
namespace {

nlohmann::ordered_json dnsPairToJson(const DnsPair& pair) {
  nlohmann::ordered_json json;
  json["secure"] = pair.secure;
  json["bare"] = pair.bare;
  return json;
}

// Public resolvers of the providers the keys name; every DNS-over-HTTPS entry
// carries an IP host, an explicit port and the TLS name, as the core needs.
std::vector<DnsPreset> makeDnsPresets() {
  // The address is used twice, as host of the secure entry and as the bare resolver, so both
  // follow the build setting together.
  std::string aliSecure = "doh://";
  aliSecure += build::kPresetDns;
  aliSecure += ":443#";
  aliSecure += build::kPresetDnsTlsName;
  return {
      {"ali", {std::move(aliSecure), std::string(build::kPresetDns)}},
      {"tencent", {"doh://1.12.12.12:443#doh.pub", "119.29.29.29"}},
      {"baidu", {"doh://180.76.76.76:443#180.76.76.76", "180.76.76.76"}},
      {"qihoo", {"doh://101.198.198.198:443#doh.360.cn", "101.198.198.198"}},
      {"cloudflare", {"doh://1.1.1.1:443#cloudflare-dns.com", "1.1.1.1"}},
  };
}

}  // namespace

Config defaultCoreConfig() {
  return Config{};
}

nlohmann::ordered_json coreConfigToJson(const Config& config) {
  nlohmann::ordered_json log;
  // config.log and the rule names in config.acl are not read here, so changing those fields does
  // not alter the JSON.
  log["level"] = "debug";
  log["output"] = "console";

  nlohmann::ordered_json acl;
  acl["main_rule_name"] = kMainRuleName;
  acl["manual_rule_name"] = kManualRuleName;
  acl["platform_rule_name"] = kPlatformRuleName;
  if (config.acl.geoip_name) acl["geoip_name"] = *config.acl.geoip_name;
  // A list that is set but empty is still written, as [].
  if (config.acl.white_host) acl["white_host"] = *config.acl.white_host;

  nlohmann::ordered_json localDns;
  localDns["mode"] = config.dns.local_dns.mode;
  localDns["strategy"] = config.dns.local_dns.strategy;
  nlohmann::ordered_json dns;
  dns["platform"] = dnsPairToJson(config.dns.platform);
  dns["setting"] = config.dns.setting ? dnsPairToJson(*config.dns.setting) : nullptr;
  dns["local_dns"] = std::move(localDns);

  nlohmann::ordered_json ctl;
  ctl["report_log"] = config.ctl.report_log;
  // Sent as the enumerator's value, so renumbering ProxyMode changes what the core receives.
  ctl["proxy_mode"] = proxyModeNumber(config.ctl.proxy_mode);

  nlohmann::ordered_json json;
  json["log"] = std::move(log);
  json["acl"] = std::move(acl);
  json["dns"] = std::move(dns);
  json["ctl"] = std::move(ctl);
  return json;
}

// Replaces the whole pair and leaves the platform pair beside it untouched.
void setDnsSetting(Config& config, std::string secure, std::string bare) {
  config.dns.setting = DnsPair{std::move(secure), std::move(bare)};
}

void setPlatformDns(Config& config, std::string secure, std::string bare) {
  config.dns.platform = DnsPair{std::move(secure), std::move(bare)};
}

std::span<const DnsPreset> dnsPresets() {
  // Static, so the returned span stays valid after the call.
  static const std::vector<DnsPreset> presets = makeDnsPresets();
  return presets;
}

DnsPair dnsPresetFor(std::string_view key) {
  for (const auto& preset : dnsPresets()) {
    if (preset.key == key) return preset.pair;
  }
  // Takes the first preset by position, so "ali" must stay at the front of the table. The
  // comparison above is exact: "Ali" ends up here too.
  return DnsPair{dnsPresets().front().pair.secure, defaultSiteDns().bare};
}

void addWhiteHost(Acl& acl, std::string host) {
  // The optional must hold a list before push_back may reach into it.
  if (!acl.white_host) acl.white_host.emplace();
  acl.white_host->push_back(std::move(host));
}

void addConfigWhiteHost(Config& config, std::string host) {
  addWhiteHost(config.acl, std::move(host));
}

}  // namespace tarnix::ui
