// What an inbound listener hands every connection it accepts: the routing
// context of the core run that started it, the active outbound as a fresh
// copy per connection, the clock of its time limits, and the group its
// connection tasks join so that they end with the core run.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "core/app/app_context.hpp"
#include "core/outbound/resolved_outbound.hpp"

namespace tarnix::core::proxy {

struct InboundContext {
  std::shared_ptr<const app::AppContext> app;
  // The connection's own copy of the active outbound; nothing while no
  // outbound is active.
  std::function<std::optional<ResolvedOutbound>()> outbound;
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
  // Empty: connection tasks run detached.
  base::TaskGroupRef connections;
};

}  // namespace tarnix::core::proxy
