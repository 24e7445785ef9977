#include <cstdio>

#include "core/runtime/runtime_state.hpp"
#include "win_service/service_control.hpp"

int main() {
  auto result = tarnix::service::run_service_dispatcher();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  // The service reported Stopped: end the runtime's workers, and with them
  // every task, then exit normally.
  tarnix::core::RuntimeState::get().runtime().stop();
  return 0;
}
