#include "core/log/service_log.hpp"
#include "core/runtime/requests.hpp"

namespace tarnix::core {

std::int32_t handle_start(std::uint32_t /*mode*/, std::string_view /*outbound*/) {
  // No Setup can store a link key in this build, so the link step fails as
  // it does before the first Setup (code -3), and no core is started.
  (void)write_log_line("[start] transfer link failed, code:-3");
  return kStartLinkFailed;
}

}  // namespace tarnix::core
