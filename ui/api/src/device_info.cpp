/*
 * Turns a device description into a JSON object whose keys keep the order written here. Empty
 * version and signature texts become "unknow", while did and host go out as they are.
 */
#include "ui/api/device_info.hpp"

namespace tarnix::ui {

namespace {

const std::string& or_unknown(const std::string& text) {
  static const std::string unknown = "unknow";
  return text.empty() ? unknown : text;
}

const char* platform_text(FPlatform platform) {
  switch (platform) {
    case FPlatform::ANDROID:
      return "android";
    case FPlatform::IOS:
      return "ios";
    case FPlatform::MACOS:
      return "macos";
    // Shares the final return, so a value outside the enumeration also gives "win".
    case FPlatform::WIN:
      break;
  }
  return "win";
}

}  // namespace

nlohmann::ordered_json deviceInfoToJson(const DeviceInfo& device) {
  nlohmann::ordered_json json;
  json["did"] = device.did;
  json["host"] = device.host;
  json["version"] = or_unknown(device.version);
  json["app_version"] = or_unknown(device.app_version);
  json["app_sign"] = or_unknown(device.app_sign);
  json["platform"] = platform_text(device.platform);
  return json;
}

}  // namespace tarnix::ui
