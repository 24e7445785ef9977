/*
 * Translates settings between their enum values and the words kept in the preferences, and fills
 * the settings store from them. Each load function falls back to a default when its preference is
 * missing or unknown, so a damaged entry does not stop the loading. loadStoredSettings applies the
 * stored choices to the config and then adds the API hosts to its white hosts.
 */
#include "ui/state/settings_persistence.hpp"

#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/stores.hpp"
#include "ui/state/core_config.hpp"

namespace tarnix::ui {

std::string_view proxyModeWord(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY:
      return "global_proxy";
    case ProxyMode::AUTO_WHITE:
      return "auto_white";
    case ProxyMode::AUTO_DNS:
      return "auto_dns";
    case ProxyMode::DIRECT:
      return "direct";
  }
  // Reached only by a value outside the enumerators; it gives the same word as the default in
  // loadProxyModePref.
  return "auto_dns";
}

std::string_view runModeWord(WindowsRunMode mode) {
  return mode == WindowsRunMode::Tun ? "tun" : "system";
}

// Compares with the words proxyModeWord writes, so a changed word stays the same for loading and
// saving. AUTO_DNS needs no test of its own: a missing or unknown word ends there as well.
ProxyMode loadProxyModePref() {
  const auto word = Preferences::get().text(kProxyModePref).value_or(std::string());
  if (word == proxyModeWord(ProxyMode::GLOBAL_PROXY)) return ProxyMode::GLOBAL_PROXY;
  if (word == proxyModeWord(ProxyMode::AUTO_WHITE)) return ProxyMode::AUTO_WHITE;
  if (word == proxyModeWord(ProxyMode::DIRECT)) return ProxyMode::DIRECT;
  return ProxyMode::AUTO_DNS;
}

bool saveProxyModePref(ProxyMode mode) {
  return Preferences::get().set_text(kProxyModePref, std::string(proxyModeWord(mode)));
}

std::optional<std::string> loadDnsPref() {
  return Preferences::get().text(kDnsPresetPref);
}

bool saveDnsPref(const std::string& key) {
  return Preferences::get().set_text(kDnsPresetPref, key);
}

WindowsRunMode loadRunModePref() {
  // An empty optional equals no word, so a missing preference gives System, as an unknown one
  // does.
  const auto word = Preferences::get().text(kRunModePref);
  return word == runModeWord(WindowsRunMode::Tun) ? WindowsRunMode::Tun : WindowsRunMode::System;
}

bool saveRunModePref(WindowsRunMode mode) {
  return Preferences::get().set_text(kRunModePref, std::string(runModeWord(mode)));
}

bool loadIntroduceFlag() {
  return Preferences::get().flag(kIntroducePref).value_or(false);
}

bool markIntroduceShown() {
  return Preferences::get().set_flag(kIntroducePref, true);
}

void loadStoredSettings(SettingsStore& settings) {
  Config& config = settings.config;
  config.ctl.proxy_mode = loadProxyModePref();
  // Without a stored key the DNS setting already in the config is left alone.
  if (const auto key = loadDnsPref()) {
    const DnsPair preset = dnsPresetFor(*key);
    setDnsSetting(config, preset.secure, preset.bare);
  }
  settings.runMode = loadRunModePref();
  const AppGlobals& globals = AppGlobals::get();
  addConfigWhiteHost(config, globals.currentApiHost);
  for (const auto& host : globals.apiHosts)
    addConfigWhiteHost(config, host);
}

}  // namespace tarnix::ui
