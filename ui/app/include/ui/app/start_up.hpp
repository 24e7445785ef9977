// The UI's start: its built-in server defaults, the process-wide globals and
// the device record, filled from the preferences and the shell's bridge.
#pragma once

#include <functional>
#include <string>

#include "ui/api/device_info.hpp"
#include "ui/app/bridge_client.hpp"

namespace tarnix::ui {

// The built-in server defaults (build settings).
struct ServerDefaults {
  std::string channel;
  std::string resolver1;
  std::string resolver2;
  std::string defaultApiHost;
  std::string officialSite;

  static ServerDefaults built_in();
};

// Fills AppGlobals once: defaults, the device record, the stored API hosts
// ("backuph", then "mainh", both decrypted). Always true.
bool initAppGlobals(bool has_token, BridgeClient& bridge);

DeviceInfo buildDeviceInfo(bool has_token, BridgeClient& bridge);

// With a token, the stored "uuid" is kept; otherwise the fallback's id is
// taken and stored.
std::string resolveDeviceId(bool has_token, const std::function<std::string()>& fallback);

// A fresh device id after the backend refused the stored token.
bool renewDeviceId(BridgeClient& bridge);

// "uuid" and 32 random lower-case hex digits.
std::string randomDeviceId();

// "major.minor" of the system's version text, such as "6.1" of "6.1.0-18-amd64".
std::string majorMinorVersion(const std::string& text);

}  // namespace tarnix::ui
