// The site settings the backend hands out after a login (and that the UI keeps
// in its site-settings file): support contacts, the current release, feature
// switches, backup hosts, the platform rule file and the platform DNS pair.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct ContactInfo {
  std::string email;
  std::string telegram;  // chat handle
  std::string web_side;  // web site
};

struct VersionInfo {
  std::string os;
  std::string version;
  std::string note;
  std::string url;
  std::string md5;
  std::string min_version;
};

struct ControlFlags {
  bool special_node_null_notice = false;
  bool ios_pay = true;
  bool risk_notify = false;
};

// The platform rule file and its MD5.
struct AclSource {
  std::string url;
  std::string md5;
};

// A DNS-over-HTTPS entry ("doh://" + address + ":" + port + "#" + server name)
// and a plain resolver's IPv4 address. Also the type of the core
// configuration's platform DNS entry.
struct DnsPair {
  std::string secure;
  std::string bare;
};

// The built-in support contacts and DNS pair of the default site settings.
ContactInfo defaultContactInfo();
DnsPair defaultSiteDns();

// Default-constructed, this is the site settings the UI starts with: the
// built-in contacts and DNS pair, no version, the default control flags, no
// backup hosts and no rule file.
struct SiteSettings {
  ContactInfo sys = defaultContactInfo();
  std::optional<VersionInfo> version;
  ControlFlags control;
  std::vector<std::string> backup;
  AclSource acl;
  DnsPair dns = defaultSiteDns();
};

RecordResult<SiteSettings> readSiteSettings(const nlohmann::json& value);

// Keys: "sys", "control", "version" (null when none), "backup", "acl", "dns".
nlohmann::ordered_json siteSettingsToJson(const SiteSettings& settings);

// Copies everything of `source` into `target`, except that a source without a
// version keeps the target's.
void mergeSiteSettings(SiteSettings& target, const SiteSettings& source);

}  // namespace tarnix::ui
