#include "core/config/outbound_record.hpp"
#include "core/error/config_error.hpp"
#include "core/log/service_log.hpp"
#include "core/runtime/link_key.hpp"
#include "core/runtime/requests.hpp"

namespace tarnix::core {

std::int32_t handle_start(std::uint32_t /*mode*/, std::string_view outbound) {
  auto record = config::parse_outbound_record(outbound);
  if (!record) {
    (void)write_log_line("[start] parse outbound failed, err:" + record.error().display());
    return kStartRecordInvalid;
  }
  auto settings = transfer_link(record->settings);
  if (!settings) {
    (void)write_log_line("[start] transfer link failed, code:" +
                         std::to_string(failure_code(settings.error())));
    return kStartLinkFailed;
  }
  // The running core (inbound launcher, traffic tick) is not part of this
  // build yet.
  (void)write_log_line("[start] core start failed, err:the running core is not available yet");
  return kStartCoreFailed;
}

}  // namespace tarnix::core
