// The core's context as the service host keeps it: the routing context that
// the last successful Setup built. Connection, DNS and probe tasks take a
// shared handle to the routing context that is current when they start; a
// later Setup or Start replaces the slot's content, never a running task's.
#pragma once

#include <cstdint>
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

// The context of one core run or one probe: shares every part of `context`
// (the traffic counters too) but has connection-pool registries of its own.
std::shared_ptr<CoreContext> fork_core_context(const CoreContext& context);

// A copy pinned to another outgoing interface: new resolvers for it, the same
// fake-IP state (addresses handed out stay valid), everything else shared.
std::shared_ptr<CoreContext> with_out_interface(const CoreContext& context, std::uint64_t luid);

}  // namespace tarnix::core
