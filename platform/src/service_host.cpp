/*
 * Runs the service's main function on a thread of its own, turns process signals into service
 * controls and reports state changes to systemd and stderr. The dispatcher claims the instance,
 * blocks the signals, starts the signal thread and then the service thread, and waits until
 * set_service_status reports Stopped. The service registers its control handler while it runs; a
 * control that arrives earlier is parked and delivered at registration. The threads share one
 * Host, whose mutex guards its other fields.
 */
#include "platform/service_host.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/service_pipe.hpp"

namespace tarnix::platform {
namespace {

struct Host {
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  ControlHandler handler;
  // Holds one control: a later one that also comes before the handler replaces it.
  std::optional<std::uint32_t> pending;  // a control that came before the handler
  // Starts at 1 because set_service_status rejects handle 0.
  std::uint32_t next_handle = 1;
};

Host& host() {
  static Host* h = new Host;  // lives until the process ends; never destroyed under running threads
  return *h;
}

const char* state_name(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "starting";
    case ServiceState::StopPending:
      return "stopping";
    case ServiceState::Running:
      return "running";
  }
  // Reached when the value is none of the enumerators.
  return "unknown";
}

// The dispatcher blocks this set and the signal thread waits on the same one. sigwait needs its
// signals blocked, or their default action could end the process.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPWR);
  return set;
}

void signal_loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    const std::uint32_t control = sig == SIGPWR ? kControlShutdown : kControlStop;
    ControlHandler handler;
    {
      // The handler is copied under the lock and called after its release. A handler that reports
      // Stopped makes set_service_status take this same mutex, which would deadlock if it were
      // still held.
      std::lock_guard lock(host().mutex);
      handler = host().handler;
      if (!handler) host().pending = control;
    }
    if (handler) handler(control, 0, nullptr, nullptr);
  }
}

}  // namespace

// Runs the first entry of the table and returns once that service has reported Stopped and its
// main has returned. The service must report Stopped, since nothing else ends the wait.
std::expected<void, std::string> start_service_ctrl_dispatcher(
    std::span<const ServiceTableEntry> table) {
  if (table.empty() || !table.front().main) return std::unexpected("empty service table");
  if (auto claimed = claim_service_instance(); !claimed) return std::unexpected(claimed.error());

  // Every thread started from here on inherits the blocked set, so the
  // signals reach only the control thread.
  const sigset_t set = control_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return std::unexpected(fmt::format("block control signals: {}", std::strerror(rc)));
  std::thread(signal_loop, set).detach();

  std::thread service(table.front().main, std::vector<std::string>{table.front().name});
  {
    // The predicate is checked before sleeping, so a service that has already stopped by now is
    // not missed.
    std::unique_lock lock(host().mutex);
    host().stopped_cv.wait(lock, [] { return host().stopped; });
  }
  service.join();
  return {};
}

std::expected<StatusHandle, std::error_code> register_service_ctrl_handler(std::string_view,
                                                                           ControlHandler handler) {
  std::lock_guard lock(host().mutex);
  host().handler = handler;
  // The exchange empties the parked control, so it is delivered once.
  if (auto control = std::exchange(host().pending, std::nullopt)) {
    // Delivered as the signal thread would, once the service can take it.
    std::thread([handler, c = *control] { handler(c, 0, nullptr, nullptr); }).detach();
  }
  return StatusHandle{host().next_handle++};
}

bool set_service_status(StatusHandle handle, const ServiceStatus& status) {
  if (handle.id == 0) return false;
  // systemd sets this variable for a service that is to notify it. Without it the state goes to
  // stderr alone.
  if (std::getenv("NOTIFY_SOCKET") != nullptr) {
    std::string msg = fmt::format("STATUS={}", state_name(status.current_state));
    if (status.current_state == ServiceState::Running) msg += "\nREADY=1";
    if (status.current_state == ServiceState::StopPending) msg += "\nSTOPPING=1";
    // The hint is in milliseconds and systemd expects microseconds: 3000 becomes 3000000. The ull
    // factor makes the product 64 bits wide.
    if (status.wait_hint_ms > 0)
      msg += fmt::format("\nEXTEND_TIMEOUT_USEC={}", status.wait_hint_ms * 1000ull);
    sd_notify(0, msg.c_str());
  }
  std::fprintf(stderr, "service state: %s\n", state_name(status.current_state));
  // Comes after the notifications, because waking the dispatcher lets the process end.
  if (status.current_state == ServiceState::Stopped) {
    std::lock_guard lock(host().mutex);
    host().stopped = true;
    host().stopped_cv.notify_all();
  }
  return true;
}

}  // namespace tarnix::platform
