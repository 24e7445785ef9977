// The application's enumerations. Each has a text form: its type name, ".",
// and the value's name ("ProxyMode.AUTO_DNS").
#pragma once

#include <string_view>

#include "ui/api/device_info.hpp"

namespace tarnix::ui {

// Each mode carries the number the core configuration and the proxy-policy
// message use for it.
enum class ProxyMode { GLOBAL_PROXY = 0, AUTO_WHITE = 1, AUTO_DNS = 3, DIRECT = 4 };

enum class WindowsRunMode { System = 0, Tun = 1 };

enum class TarnixStatus { Idle = 0, Connecting = 1, Connected = 2, DisConnecting = 3 };

// The failures of an API call.
enum class BException {
  netErr,
  clientInnerErr,
  unknownErr,
  serverInnerErr,
  noneHostErr,
  formatErr
};

std::string_view enumText(ProxyMode mode);
std::string_view enumText(WindowsRunMode mode);
std::string_view enumText(TarnixStatus status);
std::string_view enumText(BException failure);
std::string_view enumText(FPlatform platform);

}  // namespace tarnix::ui
