#include "core/runtime/focus_outbound.hpp"

namespace tarnix::core {

std::optional<ResolvedOutbound> clone_outbound_state(const FocusOutboundCell& cell) {
  // The snapshot is held only while the copy is made, never across a wait.
  const auto snapshot = cell.load();
  return snapshot->outbound;
}

}  // namespace tarnix::core
