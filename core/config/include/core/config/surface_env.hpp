// The user's environment that Setup carries (decrypted), and the backend's
// answer to a flow report, which has the same three numbers as the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace tarnix::core::config {

struct UserInfo {
  std::int64_t uid = 0;
  std::int64_t pflow = 0;
  std::int64_t flow = 0;
};

// Carried for the backend reports; the service does not interpret it.
struct Device {
  std::string did;
  std::string host;
  std::string version;
  std::string app_version;
  std::optional<std::string> app_sign;
  std::string platform;
};

struct SurfaceEnv {
  std::string host;   // backend base address of the service's reports
  std::string rpath;  // configuration root directory
  std::string token;  // the user's token: key of the link decryption
  UserInfo user;
  Device device;
};

struct ReportFlowResponse {
  std::int64_t uid = 0;
  std::int64_t pflow = 0;
  std::int64_t flow = 0;
};

base::json::Result<SurfaceEnv> read_surface_env(std::string_view text);
base::json::Result<UserInfo> read_user_info(base::json::Reader& r);
base::json::Result<Device> read_device(base::json::Reader& r);
base::json::Result<ReportFlowResponse> read_report_flow_response(std::string_view text);

const base::json::Record<UserInfo>& json_record(std::type_identity<UserInfo>);
const base::json::Record<Device>& json_record(std::type_identity<Device>);
const base::json::Record<SurfaceEnv>& json_record(std::type_identity<SurfaceEnv>);
const base::json::Record<ReportFlowResponse>& json_record(std::type_identity<ReportFlowResponse>);

}  // namespace tarnix::core::config
