// The core configuration: the JSON text that Setup carries beside the
// encrypted environment, read into checked records with their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"

namespace tarnix::core::config {

struct Log {
  std::string level;
  std::string output;
};

// File names are plain names inside the configuration directory's folders.
struct Acl {
  std::string main_rule_name;
  std::optional<std::string> manual_rule_name;
  std::optional<std::string> platform_rule_name;
  std::optional<std::string> geoip_name;
  std::optional<std::vector<std::string>> module;
  std::optional<std::vector<std::string>> white_host;
};

struct DnsPair {
  std::string secure;
  std::string bare;
};

// strategy is any text here; the local DNS server refuses unknown names when
// it starts.
struct LocalDns {
  std::string strategy;
  std::optional<std::string> direct_dns;
  std::optional<std::string> proxy_dns;
};

struct Dns {
  DnsPair platform;
  std::optional<DnsPair> setting;
  LocalDns local_dns;
};

struct ControlPanel {
  bool report_log = false;
  std::int8_t proxy_mode = 0;
};

struct Config {
  Log log;
  Acl acl;
  Dns dns;
  ControlPanel ctl;
};

// Reads the configuration text of a Setup request. Only white space may stand
// around the one JSON value.
base::json::Result<Config> read_config(std::string_view text);

// Readers of each record at the reader's position.
base::json::Result<Log> read_log_config(base::json::Reader& r);
base::json::Result<Acl> read_acl_config(base::json::Reader& r);
base::json::Result<Dns> read_dns_config(base::json::Reader& r);
base::json::Result<DnsPair> read_dns_pair(base::json::Reader& r);
base::json::Result<LocalDns> read_local_dns(base::json::Reader& r);
base::json::Result<ControlPanel> read_control_panel(base::json::Reader& r);

// The records used when their keys are absent.
Acl acl_default();
LocalDns default_local_dns();
ControlPanel default_control_panel();

// A copy of the record that shares nothing with it.
Dns clone_dns_config(const Dns& dns);

// A file name that may be joined under the configuration directory: not
// empty, not "." or "..", without a separator ('/' or '\\') or NUL.
bool is_plain_file_name(std::string_view name);

const base::json::Record<Log>& json_record(std::type_identity<Log>);
const base::json::Record<Acl>& json_record(std::type_identity<Acl>);
const base::json::Record<DnsPair>& json_record(std::type_identity<DnsPair>);
const base::json::Record<LocalDns>& json_record(std::type_identity<LocalDns>);
const base::json::Record<Dns>& json_record(std::type_identity<Dns>);
const base::json::Record<ControlPanel>& json_record(std::type_identity<ControlPanel>);
const base::json::Record<Config>& json_record(std::type_identity<Config>);

}  // namespace tarnix::core::config
