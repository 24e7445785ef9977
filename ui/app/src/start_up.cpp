/*
 * Fills the process-wide globals in a fixed order: built-in defaults, then the device record, then
 * the stored hosts, which may displace the default one. The device id comes from the preferences,
 * the bridge or a random value, and a newly taken id is written back to the preferences for later
 * starts with a token.
 */
#include "ui/app/start_up.hpp"

#include <QCoreApplication>
#include <QSysInfo>
#include <QUuid>
#include <regex>

#include "tarnix/build_settings.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"

namespace tarnix::ui {

namespace {

// Each entry decrypted; entries that do not decrypt are left out.
std::vector<std::string> decrypted(const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  for (const auto& entry : stored) {
    if (auto plain = decryptPayload(entry)) out.push_back(std::move(*plain));
  }
  return out;
}

}  // namespace

ServerDefaults ServerDefaults::built_in() {
  return ServerDefaults{
      .channel = "OFFICIAL",
      .resolver1 = std::string(build::kUiResolver1),
      .resolver2 = std::string(build::kUiResolver2),
      .defaultApiHost = std::string(build::kUiApiHost),
      .officialSite = std::string(build::kUiOfficialSite),
  };
}

std::string randomDeviceId() {
  // The Id128 format has no braces or hyphens, which leaves exactly 32 digits after the prefix.
  return "uuid" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

std::string majorMinorVersion(const std::string& text) {
  static const std::regex numbers(R"(^(\d+)(?:\.(\d+))?)");
  std::smatch match;
  // The minor part is optional: "6" gives "6.0", while text that does not start with a digit gives
  // an empty string.
  if (!std::regex_search(text, match, numbers)) return "";
  return match[1].str() + "." + (match[2].matched ? match[2].str() : "0");
}

std::string resolveDeviceId(bool has_token, const std::function<std::string()>& fallback) {
  if (has_token) {
    if (auto stored = Preferences::get().text("uuid")) return *stored;
  }
  std::string id = fallback();
  // The result of the write is not checked: if it fails, the id still serves this run but is not
  // there at the next start.
  Preferences::get().set_text("uuid", id);
  return id;
}

DeviceInfo buildDeviceInfo(bool has_token, BridgeClient& bridge) {
  DeviceInfo device;
  const std::string app_version = QCoreApplication::applicationVersion().toStdString();
  const std::string computer = QSysInfo::machineHostName().toStdString();
  // The bridge is asked for "did" only when no stored id is used; a missing or empty answer leads
  // to a random id.
  device.did = resolveDeviceId(has_token, [&bridge] {
    auto id = bridge.text("did");
    if (!id || id->empty()) return randomDeviceId();
    return *id;
  });
  const auto echeck = bridge.text("echeck");
  const auto extra = bridge.text("extra");
  device.host = computer + "|" + echeck.value_or("0");
  device.platform = FPlatform::WIN;
  device.version = majorMinorVersion(QSysInfo::kernelVersion().toStdString());
  device.app_version = app_version;
  device.app_sign = extra.value_or("err:no found interface");
  return device;
}

bool initAppGlobals(bool has_token, BridgeClient& bridge) {
  auto& globals = AppGlobals::get();
  const auto defaults = ServerDefaults::built_in();
  globals.channel = defaults.channel;
  globals.resolver1 = defaults.resolver1;
  globals.resolver2 = defaults.resolver2;
  globals.currentApiHost = defaults.defaultApiHost;
  globals.officialSite = defaults.officialSite;
  globals.device = buildDeviceInfo(has_token, bridge);
  // Copied from the device record, so this must come after buildDeviceInfo.
  globals.appVersion = globals.device.app_version;

  auto& prefs = Preferences::get();
  if (const auto stored = prefs.list("backuph"); stored && !stored->empty()) {
    for (auto& host : decrypted(*stored))
      globals.apiHosts.push_back(std::move(host));
  }
  // The displaced default goes behind the backups, and as further hosts are used from the end, it
  // is the first one taken. With default A, backups C and D and main host B, the current host
  // becomes B and the list C, D, A. A main host that does not decrypt or equals the default
  // changes nothing.
  if (const auto stored = prefs.text("mainh")) {
    if (auto main = decryptPayload(*stored); main && *main != globals.currentApiHost) {
      globals.apiHosts.push_back(globals.currentApiHost);
      globals.currentApiHost = std::move(*main);
    }
  }
  return true;
}

bool renewDeviceId(BridgeClient& bridge) {
  auto id = bridge.text("did");
  std::string did = id && !id->empty() ? *id : randomDeviceId();
  // Stored before the globals change, so a failed write leaves the running device record with its
  // old id.
  if (!Preferences::get().set_text("uuid", did)) return false;
  AppGlobals::get().device.did = std::move(did);
  return true;
}

}  // namespace tarnix::ui
