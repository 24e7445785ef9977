/*
 * Reads the site settings from JSON, writes them back and merges one set into another.
 * readSiteSettings delegates the nested objects to the small readers above it and fills gaps with
 * defaults, taking the DNS pair from the build settings. The version stays optional through all
 * three steps: it may be missing after reading, is written as null, and does not overwrite a known
 * version in a merge.
 */
#include "ui/api/records/site_settings.hpp"

#include "tarnix/build_settings.hpp"
#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

namespace {

RecordResult<ContactInfo> read_contact_info(const nlohmann::json& value) {
  KeyReader keys(value);
  ContactInfo contact;
  contact.email = keys.requiredText("email");
  contact.telegram = keys.requiredText("telegram");
  contact.web_side = keys.requiredText("web_side");
  return keys.finish(std::move(contact));
}

RecordResult<VersionInfo> read_version_info(const nlohmann::json& value) {
  KeyReader keys(value);
  VersionInfo version;
  version.os = keys.requiredText("os");
  version.version = keys.requiredText("version");
  version.note = keys.requiredText("note");
  version.url = keys.requiredText("url");
  version.md5 = keys.requiredText("md5");
  // An older or shorter answer may lack this key without failing the version; the other five are
  // required.
  version.min_version = keys.optionalText("min_version").value_or("");
  return keys.finish(std::move(version));
}

RecordResult<ControlFlags> read_control_flags(const nlohmann::json& value) {
  KeyReader keys(value);
  ControlFlags control;
  control.special_node_null_notice = keys.requiredBool("special_node_null_notice");
  control.ios_pay = keys.requiredBool("ios_pay");
  control.risk_notify = keys.requiredBool("risk_notify");
  return keys.finish(control);
}

RecordResult<AclSource> read_acl_source(const nlohmann::json& value) {
  KeyReader keys(value);
  AclSource acl;
  acl.url = keys.requiredText("url");
  acl.md5 = keys.requiredText("md5");
  return keys.finish(std::move(acl));
}

RecordResult<DnsPair> read_dns_pair(const nlohmann::json& value) {
  KeyReader keys(value);
  DnsPair dns;
  dns.secure = keys.requiredText("secure");
  dns.bare = keys.requiredText("bare");
  return keys.finish(std::move(dns));
}

}  // namespace

// The values are matched to the fields by position. All three are strings, so a changed field
// order would still compile and swap them silently.
ContactInfo defaultContactInfo() {
  return ContactInfo{std::string(build::kUiSupportEmail), std::string(build::kUiSupportChat),
                     std::string(build::kUiOfficialSite)};
}

DnsPair defaultSiteDns() {
  std::string secure = "doh://";
  secure += build::kPresetDns;
  secure += ":443#";
  secure += build::kPresetDnsTlsName;
  return DnsPair{std::move(secure), std::string(build::kDefaultDirectDns)};
}

RecordResult<SiteSettings> readSiteSettings(const nlohmann::json& value) {
  KeyReader keys(value);
  SiteSettings settings;
  // sys is the only required part; the keys below may be missing.
  settings.sys = keys.requiredRecord<ContactInfo>("sys", read_contact_info);
  // No default is put in here, because mergeSiteSettings needs to see that the version was absent.
  settings.version = keys.optionalRecord<VersionInfo>("version", read_version_info);
  settings.control =
      keys.optionalRecord<ControlFlags>("control", read_control_flags).value_or(ControlFlags{});
  settings.backup = keys.optionalTextList("backup");
  settings.acl = keys.optionalRecord<AclSource>("acl", read_acl_source).value_or(AclSource{});
  // The argument of value_or is evaluated first, so the default pair is built even when the answer
  // carries its own.
  settings.dns = keys.optionalRecord<DnsPair>("dns", read_dns_pair).value_or(defaultSiteDns());
  return keys.finish(std::move(settings));
}

nlohmann::ordered_json siteSettingsToJson(const SiteSettings& settings) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // nlohmann turns a braced list of pairs that start with a text into an object, not an array.
  json["sys"] = {{"email", settings.sys.email},
                 {"telegram", settings.sys.telegram},
                 {"web_side", settings.sys.web_side}};
  json["control"] = {{"special_node_null_notice", settings.control.special_node_null_notice},
                     {"ios_pay", settings.control.ios_pay},
                     {"risk_notify", settings.control.risk_notify}};
  if (settings.version) {
    const VersionInfo& version = *settings.version;
    json["version"] = {{"os", version.os},     {"version", version.version},
                       {"note", version.note}, {"url", version.url},
                       {"md5", version.md5},   {"min_version", version.min_version}};
  } else {
    // Writing null keeps the key present, so the output has the same six keys with or without a
    // version.
    json["version"] = nullptr;
  }
  json["backup"] = settings.backup;
  json["acl"] = {{"url", settings.acl.url}, {"md5", settings.acl.md5}};
  json["dns"] = {{"secure", settings.dns.secure}, {"bare", settings.dns.bare}};
  return json;
}

// Replaces target with source except for a missing version: a target at version 2 merged with a
// source that has none stays at 2. Defaults filled in by readSiteSettings count as values and
// overwrite what target had.
void mergeSiteSettings(SiteSettings& target, const SiteSettings& source) {
  target.sys = source.sys;
  if (source.version) target.version = source.version;
  target.control = source.control;
  // The backup list is replaced, not extended, so an empty source list empties the target. The
  // arguments must be two different objects, or this line would clear the source before it is
  // copied.
  target.backup.clear();
  target.backup.insert(target.backup.end(), source.backup.begin(), source.backup.end());
  target.acl = source.acl;
  target.dns = source.dns;
}

}  // namespace tarnix::ui
