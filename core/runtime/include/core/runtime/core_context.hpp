// The core's context as the service host keeps it: the routing context that
// the last successful Setup built. Connection, DNS and probe tasks take a
// shared handle to the routing context that is current when they start; a
// later Setup or Start replaces the slot's content, never a running task's.
#pragma once

#include <memory>

#include "core/app/app_context.hpp"

namespace tarnix::core {

struct CoreContext {
  std::shared_ptr<const app::AppContext> app;
};

// A copy that shares every part of the routing context except the traffic
// counters, which start again at zero (every Setup does this to a context
// that is already there).
std::shared_ptr<CoreContext> with_fresh_counters(const CoreContext& context);

}  // namespace tarnix::core
