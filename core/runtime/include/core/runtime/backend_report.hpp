// The service's two reports to the backend: their bodies, their paths and the
// request procedure they share. A body is compact JSON in a fixed key order,
// sent under the payload cipher; the answer comes back under the same cipher
// as {"code": integer, "msg": ..., "data": ...}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_value.hpp"
#include "core/config/surface_env.hpp"
#include "core/runtime/flow_handler.hpp"
#include "core/runtime/https_request.hpp"

namespace tarnix::core {

// What a report is built from: the backend address, the device record and
// the user's id, copied from the environment of a Setup.
struct ReportContext {
  std::string host;
  config::Device device;
  std::int64_t uid = 0;
};

// Appends "device_info": {did, host, version, app_version, app_sign, platform}
// to an open object; an absent app_sign is written as null.
void write_device_json(nlohmann::ordered_json& object, const config::Device& device);

// {"uid","flow","line","device_info"} and {"uid","type","data","device_info"},
// without blanks. Fails with Serialize when a text is not valid UTF-8.
ReportResult<std::string> flow_report_body(const ReportContext& context, std::int64_t flow_kib,
                                           std::int64_t line_id);
ReportResult<std::string> trace_report_body(const ReportContext& context, std::int32_t kind,
                                            std::string_view data);

// The decrypted answer. Only `data` decides success; `code` is kept (as its
// low 32 bits) for the error text when `data` is not what the report wants.
struct ReportAnswer {
  std::int32_t code = 0;
  base::json::Value data;  // null when the answer has none
};
// Fails with Deserialize when the text is not one JSON object with an
// integer `code` within the signed 64-bit range.
ReportResult<ReportAnswer> read_report_answer(std::string_view text);

// The request paths, unscrambled from their stored form at each call.
std::string flow_report_path();
std::string trace_report_path();

// The backend address without its trailing slashes, then the path.
std::string report_url(std::string_view host, std::string_view path);

// Encrypts the body, POSTs it to host + path with a new HTTPS client, and
// reads, decrypts and parses the answer. Logs nothing.
boost::asio::awaitable<ReportResult<ReportAnswer>> send_report(base::Clock& clock,
                                                               const HttpsOptions& https,
                                                               std::string url, std::string body);

}  // namespace tarnix::core
