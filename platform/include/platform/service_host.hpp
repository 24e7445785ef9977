// The host that runs the service program on Linux in place of a service
// control manager: it runs the service's main function on its own thread,
// turns signals into controls (SIGTERM and SIGINT stop, SIGPWR shuts down),
// reports states to systemd when NOTIFY_SOCKET is set and logs them to
// standard error, and returns once the service has reported Stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnix::platform {

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

// Control codes delivered to the handler.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState current_state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
};

using ServiceMain = std::function<void(std::vector<std::string> args)>;
// (control, event type, event data, context) -> result code
using ControlHandler = std::function<std::uint32_t(std::uint32_t, std::uint32_t, void*, void*)>;

struct ServiceTableEntry {
  std::string name;
  ServiceMain main;
};

struct StatusHandle {
  std::uint32_t id = 0;
};

// Runs the first entry's main function and blocks until the service reports
// Stopped. Fails when another instance holds the service's instance lock.
std::expected<void, std::string> start_service_ctrl_dispatcher(
    std::span<const ServiceTableEntry> table);

std::expected<StatusHandle, std::error_code> register_service_ctrl_handler(std::string_view name,
                                                                           ControlHandler handler);

bool set_service_status(StatusHandle handle, const ServiceStatus& status);

}  // namespace tarnix::platform
