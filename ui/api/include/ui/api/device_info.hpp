// The device record the UI sends with its requests ("device_info") and in the
// Setup environment ("device").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarnix::ui {

enum class FPlatform { ANDROID, IOS, MACOS, WIN };

struct DeviceInfo {
  std::string did = "unknow";
  std::string host = "unknow";
  FPlatform platform = FPlatform::ANDROID;
  std::string version = "unknow";
  std::string app_version = "unknow";
  std::string app_sign = "unknow";
};

// Keys in the order the backend reads them; empty version texts are written
// "unknow".
nlohmann::ordered_json deviceInfoToJson(const DeviceInfo& device);

}  // namespace tarnix::ui
