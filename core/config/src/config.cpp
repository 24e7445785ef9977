/*
 * Maps the configuration text onto Config by way of static field tables, one per record, that pair
 * each JSON key with a member, a reader and, where a key may be missing, a default. read_config
 * reads a whole document, while the smaller readers take one record from a reader that the caller
 * already holds. File names in the Acl table go through a codec that refuses names that are not
 * plain, so a bad name fails the read itself.
 */
#include "core/config/config.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core::config {

namespace json = base::json;

namespace {

// The service joins these names under its configuration directory as root,
// so a name that could step out of it is refused here, where the text is read.
struct FileName {
  static std::string refusal(const std::string& name) {
    return fmt::format("invalid value: string {}, expected a plain file name",
                       base::debug_quote(name));
  }
  // A failed string read passes through with its own error; the name check runs only on a string
  // that was read. The reader is still at hand, so the refusal is raised through it.
  static json::Result<std::string> read(json::Reader& r) {
    auto name = json::ValueReader<std::string>::read(r);
    if (name && !is_plain_file_name(*name)) return std::unexpected(r.error_here(refusal(*name)));
    return name;
  }
  // The same rule for a value already held in memory. There is no reader to give a position, so
  // the error is left unplaced.
  static json::Result<std::string> from_value(const json::Value& v) {
    auto name = json::ValueReader<std::string>::from_value(v);
    if (name && !is_plain_file_name(*name))
      return std::unexpected(json::Reader::unplaced(refusal(*name)));
    return name;
  }
};
using OptionalFileName = json::OptionalOf<FileName>;
using OptionalFileNames = json::OptionalOf<json::SequenceOf<FileName>>;

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // Only the exact names "." and ".." are refused here; "..a" is an ordinary file name and passes.
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. A NUL must be refused because C file calls stop there and would open a
  // shorter name than the one checked.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Stands in for a missing "acl" as a whole. It does not fill gaps in an "acl" that is present,
// since the Acl table gives its single keys no defaults. These names are set directly, without
// passing through FileName, so they must be kept plain by hand.
Acl acl_default() {
  return Acl{
      .main_rule_name = "default.conf",
      .manual_rule_name = "acl_manual.conf",
      .platform_rule_name = "acl_platform.conf",
      .geoip_name = std::nullopt,
      .module = std::nullopt,
      .white_host = std::nullopt,
  };
}

LocalDns default_local_dns() {
  return LocalDns{
      .strategy = "fake_dns",
      .direct_dns = std::string(build::kDefaultDirectDns),
      .proxy_dns = std::string(build::kDefaultProxyDns),
  };
}

// Used when "ctl" is missing, which gives proxy_mode 1. A "ctl" that is present but lacks
// "proxy_mode" gets 0 from its own table instead, so the two cases differ.
ControlPanel default_control_panel() {
  return ControlPanel{.report_log = false, .proxy_mode = 1};
}

// The member-wise copy is already deep, because the record holds only strings and optionals that
// own their data. A pointer or view added to Dns would end that.
Dns clone_dns_config(const Dns& dns) {
  return dns;
}

const json::Record<Log>& json_record(std::type_identity<Log>) {
  static constexpr json::Field<Log> fields[] = {
      json::required<&Log::level>("level"),
      json::required<&Log::output>("output"),
  };
  static constexpr json::Record<Log> record{"struct Log", fields};
  return record;
}

// "main_rule_name" is required only once "acl" itself is present. The names inside "module" are
// each checked as file names; "white_host" is not a list of files and is read without that check.
const json::Record<Acl>& json_record(std::type_identity<Acl>) {
  static constexpr json::Field<Acl> fields[] = {
      json::required<&Acl::main_rule_name, FileName>("main_rule_name"),
      json::optional<&Acl::manual_rule_name, OptionalFileName>("manual_rule_name"),
      json::optional<&Acl::platform_rule_name, OptionalFileName>("platform_rule_name"),
      json::optional<&Acl::geoip_name, OptionalFileName>("geoip_name"),
      json::optional<&Acl::module, OptionalFileNames>("module"),
      json::optional<&Acl::white_host>("white_host"),
  };
  static constexpr json::Record<Acl> record{"struct Acl", fields};
  return record;
}

const json::Record<DnsPair>& json_record(std::type_identity<DnsPair>) {
  static constexpr json::Field<DnsPair> fields[] = {
      json::required<&DnsPair::secure>("secure"),
      json::required<&DnsPair::bare>("bare"),
  };
  static constexpr json::Record<DnsPair> record{"struct DnsPair", fields};
  return record;
}

const json::Record<LocalDns>& json_record(std::type_identity<LocalDns>) {
  static constexpr json::Field<LocalDns> fields[] = {
      json::required<&LocalDns::strategy>("strategy"),
      json::optional<&LocalDns::direct_dns>("direct_dns"),
      json::optional<&LocalDns::proxy_dns>("proxy_dns"),
  };
  static constexpr json::Record<LocalDns> record{"struct LocalDns", fields};
  return record;
}

const json::Record<Dns>& json_record(std::type_identity<Dns>) {
  static constexpr json::Field<Dns> fields[] = {
      json::required<&Dns::platform>("platform"),
      json::optional<&Dns::setting>("setting"),
      json::defaulted<&Dns::local_dns, &default_local_dns>("local_dns"),
  };
  static constexpr json::Record<Dns> record{"struct Dns", fields};
  return record;
}

const json::Record<ControlPanel>& json_record(std::type_identity<ControlPanel>) {
  static constexpr json::Field<ControlPanel> fields[] = {
      json::required<&ControlPanel::report_log>("report_log"),
      json::defaulted<&ControlPanel::proxy_mode, &json::value_init<std::int8_t>>("proxy_mode"),
  };
  static constexpr json::Record<ControlPanel> record{"struct ControlPanel", fields};
  return record;
}

// The least a text can hold is "log" and "dns", the latter with its "platform" pair; "acl" and
// "ctl" fall back to the functions named here.
const json::Record<Config>& json_record(std::type_identity<Config>) {
  static constexpr json::Field<Config> fields[] = {
      json::required<&Config::log>("log"),
      json::defaulted<&Config::acl, &acl_default>("acl"),
      json::required<&Config::dns>("dns"),
      json::defaulted<&Config::ctl, &default_control_panel>("ctl"),
  };
  static constexpr json::Record<Config> record{"struct Config", fields};
  return record;
}

json::Result<Config> read_config(std::string_view text) {
  return json::read_document<Config>(text);
}

json::Result<Log> read_log_config(json::Reader& r) {
  return json::ValueReader<Log>::read(r);
}
json::Result<Acl> read_acl_config(json::Reader& r) {
  return json::ValueReader<Acl>::read(r);
}
json::Result<Dns> read_dns_config(json::Reader& r) {
  return json::ValueReader<Dns>::read(r);
}
json::Result<DnsPair> read_dns_pair(json::Reader& r) {
  return json::ValueReader<DnsPair>::read(r);
}
json::Result<LocalDns> read_local_dns(json::Reader& r) {
  return json::ValueReader<LocalDns>::read(r);
}
json::Result<ControlPanel> read_control_panel(json::Reader& r) {
  return json::ValueReader<ControlPanel>::read(r);
}

}  // namespace tarnix::core::config
