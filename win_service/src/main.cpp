#include <sys/resource.h>

#include <cstdio>

#include "core/runtime/runtime_state.hpp"
#include "win_service/service_control.hpp"

namespace {

// Every proxied connection holds two descriptors, and the soft limit a
// service usually starts with (1024) would cap it near 500 connections; the
// hard limit is the service's to take.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::fprintf(stderr, "could not raise the limit of open files\n");
}

}  // namespace

int main() {
  raise_descriptor_limit();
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
