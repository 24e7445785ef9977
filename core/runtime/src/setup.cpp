#include "core/log/service_log.hpp"
#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core {

std::int32_t handle_setup(std::string_view /*env*/, std::string_view /*config*/) {
  // The environment cipher, the configuration reader and the routing context
  // are not part of this build yet: no context can be built, so Setup fails
  // without touching the link key, the flow handler or the context.
  (void)write_log_line("[setup] setup runtime failed, err:" +
                       CoreError::with_text(CoreErrorKind::NoSupport, "setup").display());
  return kSetupFailed;
}

}  // namespace tarnix::core
