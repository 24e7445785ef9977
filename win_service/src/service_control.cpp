/*
 * Connects the process to the Windows service control manager. The dispatcher hands control to
 * service_main, which registers the handler, stores the status handle, installs the output sink
 * and starts the pipe server loop. Stop and shutdown controls later arrive in the handler, which
 * reports state through the same mutex-guarded handle.
 */
#include "win_service/service_control.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/runtime/runtime_state.hpp"
#include "platform/service_log.hpp"
#include "win_service/pipe_server.hpp"

namespace tarnix::service {
namespace {

using platform::ServiceState;

// The status handle, stored once right after the handler is registered.
struct ServiceStatusSlot {
  std::mutex mutex;
  std::optional<platform::StatusHandle> handle;
};

// Allocated once and never deleted, so the mutex stays usable if a control arrives during static
// destruction.
ServiceStatusSlot& status_slot() {
  static auto* slot = new ServiceStatusSlot;
  return *slot;
}

// StopPending goes out before stop_core runs, so the manager knows a stop is under way; Stopped
// follows whatever stop_core returns.
void stop_for(const char* control_name) {
  (void)platform::write_log_line(fmt::format("recv scm control {}, stop", control_name));
  set_service_state(ServiceState::StopPending, 0, 3);
  (void)core::stop_core();
  set_service_state(ServiceState::Stopped, 0, 0);
}

}  // namespace

std::expected<void, std::string> run_service_dispatcher() {
  const platform::ServiceTableEntry table[] = {{kServiceName, service_main}};
  return platform::start_service_ctrl_dispatcher(table);
}

void set_service_state(ServiceState state, std::uint32_t controls,
                       std::uint32_t wait_hint_seconds) {
  std::lock_guard lock(status_slot().mutex);
  // Until service_main has stored a handle, reports are dropped silently.
  if (!status_slot().handle) return;
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = controls;
  // Callers pass seconds and the status takes milliseconds, so 3 becomes 3000.
  status.wait_hint_ms = wait_hint_seconds * 1000;
  (void)platform::set_service_status(*status_slot().handle, status);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case platform::kControlStop:
      stop_for("Stop");
      return platform::kNoError;
    case platform::kControlShutdown:
      stop_for("Shutdown");
      return platform::kNoError;
    case platform::kControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void service_main(std::vector<std::string> /*args*/) {
  auto handle = platform::register_service_ctrl_handler(kServiceName, service_control_handler);
  if (!handle) {
    (void)platform::write_log_line("register service handler failed, err:IO error in winapi call");
    return;
  }
  {
    // This scope must close before set_service_state is called, which locks the same non-recursive
    // mutex and would deadlock.
    std::lock_guard lock(status_slot().mutex);
    status_slot().handle = *handle;
  }
  set_service_state(ServiceState::StartPending, 0, 5);

  // The output sink and the pipe loop hold this same slot, which links them.
  auto slot = std::make_shared<core::EventSlot>();
  if (auto installed = core::install_output(std::make_shared<core::PipeOutputSink>(slot));
      !installed) {
    (void)platform::write_log_line("[service] regist output failed, err:" +
                                   installed.error().debug());
    set_service_state(ServiceState::Stopped, 0, 0);
    return;
  }

  auto server = core::spawn_on_runtime(pipe_server_loop(std::move(slot)));
  set_service_state(ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown, 0);
  (void)platform::write_log_line("service running");
  server.detach();
}

}  // namespace tarnix::service
