/*
 * Turns enum values into texts of the form "Type.name", for instance for log lines. The overload
 * is picked by the argument's type, and the views point at string literals, so they stay valid for
 * the whole run.
 */
#include "ui/api/records/enums.hpp"

namespace tarnix::ui {

std::string_view enumText(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY:
      return "ProxyMode.GLOBAL_PROXY";
    case ProxyMode::AUTO_DNS:
      return "ProxyMode.AUTO_DNS";
    case ProxyMode::AUTO_WHITE:
      return "ProxyMode.AUTO_WHITE";
    case ProxyMode::DIRECT:
      return "ProxyMode.DIRECT";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number. With no
  // default in the switch, compilers can warn when a new enumerator lacks a case.
  return "ProxyMode.?";
}

std::string_view enumText(WindowsRunMode mode) {
  switch (mode) {
    case WindowsRunMode::Tun:
      return "WindowsRunMode.Tun";
    case WindowsRunMode::System:
      return "WindowsRunMode.System";
  }
  return "WindowsRunMode.?";
}

std::string_view enumText(TarnixStatus status) {
  switch (status) {
    case TarnixStatus::Idle:
      return "TarnixStatus.Idle";
    case TarnixStatus::Connecting:
      return "TarnixStatus.Connecting";
    case TarnixStatus::Connected:
      return "TarnixStatus.Connected";
    case TarnixStatus::DisConnecting:
      return "TarnixStatus.DisConnecting";
  }
  return "TarnixStatus.?";
}

// host_failover.cpp logs a failed resolver call through this overload.
std::string_view enumText(BException failure) {
  switch (failure) {
    case BException::netErr:
      return "BException.netErr";
    case BException::clientInnerErr:
      return "BException.clientInnerErr";
    case BException::unknownErr:
      return "BException.unknownErr";
    case BException::serverInnerErr:
      return "BException.serverInnerErr";
    case BException::noneHostErr:
      return "BException.noneHostErr";
    case BException::formatErr:
      return "BException.formatErr";
  }
  return "BException.?";
}

// Covers four platforms; a further enumerator would read "FPlatform.?" until it gets a case.
std::string_view enumText(FPlatform platform) {
  switch (platform) {
    case FPlatform::ANDROID:
      return "FPlatform.ANDROID";
    case FPlatform::IOS:
      return "FPlatform.IOS";
    case FPlatform::MACOS:
      return "FPlatform.MACOS";
    case FPlatform::WIN:
      return "FPlatform.WIN";
  }
  return "FPlatform.?";
}

}  // namespace tarnix::ui
