// The service program's entry and its conversation with the service host:
// start-up, status reports and the control handler.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/service_host.hpp"

namespace tarnix::service {

inline constexpr const char* kServiceName = "tarnix_service";

// Runs the service until it reports Stopped. The error text is what the
// program prints after "Error: ".
std::expected<void, std::string> run_service_dispatcher();

void service_main(std::vector<std::string> args);

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, void* context);

void set_service_state(platform::ServiceState state, std::uint32_t controls,
                       std::uint32_t wait_hint_seconds);

}  // namespace tarnix::service
