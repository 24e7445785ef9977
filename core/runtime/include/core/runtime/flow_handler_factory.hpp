// What Setup calls to build the flow handler of a new environment: the
// backend handler with the service's settings (real time for the spacing of
// flow reports and for the 3 s time-out of each request, the system's trust
// store, the physical interface of the running cores).
#pragma once

#include <memory>

#include "core/config/surface_env.hpp"
#include "core/runtime/backend_flow_handler.hpp"
#include "core/runtime/flow_handler.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core {

inline std::shared_ptr<FlowHandler> make_flow_handler(const config::SurfaceEnv& env) {
  FlowHandlerOptions options;
  options.https.out_interface = [] { return RuntimeState::get().out_interface(); };
  return std::make_shared<BackendFlowHandler>(env, std::move(options));
}

}  // namespace tarnix::core
