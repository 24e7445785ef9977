// The connection settings the user chooses, kept in the preferences: the
// default proxy mode, the DNS preset, the run mode and whether the user guide
// was shown. At every start `loadStoredSettings` puts them into the settings
// store's core configuration before the first login.
//
// A stored value outside the known words never fails: it reads as the
// setting's fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/api/records/enums.hpp"

namespace tarnix::ui {

class SettingsStore;

// Preference keys.
inline constexpr std::string_view kProxyModePref = "proxy_model";
inline constexpr std::string_view kDnsPresetPref = "dns_addr";
inline constexpr std::string_view kRunModePref = "win_run_mode";
inline constexpr std::string_view kIntroducePref = "introduce";

// The stored words: "global_proxy", "auto_white", "auto_dns", "direct";
// "tun", "system".
std::string_view proxyModeWord(ProxyMode mode);
std::string_view runModeWord(WindowsRunMode mode);

// Exact words only; anything else (other letter case included) is AUTO_DNS.
ProxyMode loadProxyModePref();
bool saveProxyModePref(ProxyMode mode);

// The stored preset key, as stored; nothing when none is stored.
std::optional<std::string> loadDnsPref();
bool saveDnsPref(const std::string& key);

// Tun for exactly "tun", System for anything else or nothing.
WindowsRunMode loadRunModePref();
bool saveRunModePref(WindowsRunMode mode);

// Whether the user closed the user guide; false when never stored.
bool loadIntroduceFlag();
bool markIntroduceShown();

// At start, in this order: the configuration's proxy mode := the stored one;
// with a stored preset key, its DNS setting := that preset (an unknown key
// gives the default pair; with no key it stays as it is); the store's run
// mode := the stored one; the current API host and then every further API
// host are appended to the white hosts (nothing removed or de-duplicated).
// The store's listeners are not told.
void loadStoredSettings(SettingsStore& settings);

}  // namespace tarnix::ui
