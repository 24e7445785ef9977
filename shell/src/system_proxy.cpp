#include "shell/system_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixed_command.hpp"

namespace tarnix::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProxySchema = "org.gnome.system.proxy";

// The longest either call may keep its caller (the UI thread) waiting, all
// runs of the settings program together. A run normally takes a few
// milliseconds; a settings daemon that does not answer would hold one for
// the D-Bus timeout of 25 s.
constexpr auto kTimeLimit = std::chrono::seconds(5);

struct Setting {
  std::string_view schema;
  std::string_view key;
  // In GVariant text form, exactly as `gsettings get` prints it back.
  std::string_view value;
};

constexpr std::string_view kLocalHost = "'127.0.0.1'";
constexpr std::string_view kLocalPort = "1086";

// A proxy server given without a scheme serves HTTPS as well as HTTP, so all
// three entries name the local inbound. The bypass list is localhost, the
// loopback network and the private IPv4 networks in GNOME's CIDR form.
// The mode comes last: a program that reads the settings between two writes
// never sees manual mode with the hosts of before.
constexpr std::array kProxySettings{
    Setting{"org.gnome.system.proxy", "ignore-hosts",
            "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']"},
    Setting{"org.gnome.system.proxy.http", "host", kLocalHost},
    Setting{"org.gnome.system.proxy.http", "port", kLocalPort},
    Setting{"org.gnome.system.proxy.https", "host", kLocalHost},
    Setting{"org.gnome.system.proxy.https", "port", kLocalPort},
    Setting{"org.gnome.system.proxy.socks", "host", kLocalHost},
    Setting{"org.gnome.system.proxy.socks", "port", kLocalPort},
    Setting{"org.gnome.system.proxy", "mode", "'manual'"},
};

constexpr std::array kDirectSettings{
    Setting{"org.gnome.system.proxy", "mode", "'none'"},
};

bool write(const Setting& setting, Clock::time_point deadline) {
  const auto run = run_fixed_command({"gsettings", "set", std::string(setting.schema),
                                      std::string(setting.key), std::string(setting.value)},
                                     deadline);
  return run && run->exit_status == 0;
}

// One line of `gsettings list-recursively` as it prints a setting.
std::string listed(const Setting& setting) {
  std::string line(setting.schema);
  line.append(" ").append(setting.key).append(" ").append(setting.value);
  return line;
}

// A write the settings program accepted is not yet a stored one: without a
// session bus the dconf backend warns, exits with 0 and drops the change. So
// the stored values are read back, from a run of their own.
bool reads_back(std::span<const Setting> settings, Clock::time_point deadline) {
  const auto run =
      run_fixed_command({"gsettings", "list-recursively", std::string(kProxySchema)}, deadline);
  if (!run || run->exit_status != 0) return false;
  std::vector<std::string_view> lines;
  std::string_view rest = run->output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  for (const auto& setting : settings) {
    const auto want = listed(setting);
    if (std::find(lines.begin(), lines.end(), want) == lines.end()) return false;
  }
  return true;
}

bool apply(std::span<const Setting> settings) {
  const auto deadline = Clock::now() + kTimeLimit;
  // A failed write stops the rest, so the mode is never switched over
  // settings that were not all written.
  for (const auto& setting : settings) {
    if (!write(setting, deadline)) return false;
  }
  return reads_back(settings, deadline);
}

}  // namespace

bool set_system_proxy() {
  return apply(kProxySettings);
}

bool clear_system_proxy() {
  return apply(kDirectSettings);
}

}  // namespace tarnix::shell
