/*
 * Describes the JSON shape of the surface environment, its user and device parts and the flow
 * report response, and offers typed read functions over those descriptions. Each json_record
 * overload returns a constant record that the JSON library uses to fill the matching struct. Two
 * of the read functions take a complete text, the other two a reader that the caller already
 * holds.
 */
#include "core/config/surface_env.hpp"

namespace tarnix::core::config {

namespace json = base::json;

const json::Record<UserInfo>& json_record(std::type_identity<UserInfo>) {
  // Both the table and the record are static, so the reference returned below stays valid after
  // the call.
  static constexpr json::Field<UserInfo> fields[] = {
      json::required<&UserInfo::uid>("uid"),
      json::required<&UserInfo::pflow>("pflow"),
      json::required<&UserInfo::flow>("flow"),
  };
  static constexpr json::Record<UserInfo> record{"struct UserInfo", fields};
  return record;
}

// app_sign is the one key here not marked as required; leaving out another one fails the read.
const json::Record<Device>& json_record(std::type_identity<Device>) {
  static constexpr json::Field<Device> fields[] = {
      json::required<&Device::did>("did"),
      json::required<&Device::host>("host"),
      json::required<&Device::version>("version"),
      json::required<&Device::app_version>("app_version"),
      json::optional<&Device::app_sign>("app_sign"),
      json::required<&Device::platform>("platform"),
  };
  static constexpr json::Record<Device> record{"struct Device", fields};
  return record;
}

const json::Record<SurfaceEnv>& json_record(std::type_identity<SurfaceEnv>) {
  static constexpr json::Field<SurfaceEnv> fields[] = {
      json::required<&SurfaceEnv::host>("host"),     json::required<&SurfaceEnv::rpath>("rpath"),
      json::required<&SurfaceEnv::token>("token"),   json::required<&SurfaceEnv::user>("user"),
      json::required<&SurfaceEnv::device>("device"),
  };
  static constexpr json::Record<SurfaceEnv> record{"struct SurfaceEnv", fields};
  return record;
}

// Lists the same keys as UserInfo but is bound to its own struct, so a key added to one does not
// reach the other.
const json::Record<ReportFlowResponse>& json_record(std::type_identity<ReportFlowResponse>) {
  static constexpr json::Field<ReportFlowResponse> fields[] = {
      json::required<&ReportFlowResponse::uid>("uid"),
      json::required<&ReportFlowResponse::pflow>("pflow"),
      json::required<&ReportFlowResponse::flow>("flow"),
  };
  static constexpr json::Record<ReportFlowResponse> record{"struct ReportFlowResponse", fields};
  return record;
}

json::Result<SurfaceEnv> read_surface_env(std::string_view text) {
  return json::read_document<SurfaceEnv>(text);
}
// Works on the caller's reader, so a user object can be read as part of a larger document, unlike
// read_surface_env, which starts from the text itself.
json::Result<UserInfo> read_user_info(json::Reader& r) {
  return json::ValueReader<UserInfo>::read(r);
}
json::Result<Device> read_device(json::Reader& r) {
  return json::ValueReader<Device>::read(r);
}
json::Result<ReportFlowResponse> read_report_flow_response(std::string_view text) {
  return json::read_document<ReportFlowResponse>(text);
}

}  // namespace tarnix::core::config
