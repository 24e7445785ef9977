// What the UI keeps for the whole run: its channel, official site, API-host
// resolvers, the current and further API hosts, the certificate pins, the
// device record and its version.
#pragma once

#include <string>
#include <vector>

#include "ui/api/device_info.hpp"

namespace tarnix::ui {

struct AppGlobals {
  std::string channel;
  std::string officialSite;
  std::string resolver1;
  std::string resolver2;
  std::string currentApiHost;                   // base URL of every endpoint call
  std::vector<std::string> apiHosts;            // further base URLs, used from the end
  std::vector<std::string> pinnedFingerprints;  // lower-case hex MD5 of accepted certificates
  DeviceInfo device;
  std::string appVersion;

  // The one instance, made on first use.
  static AppGlobals& get();
};

}  // namespace tarnix::ui
