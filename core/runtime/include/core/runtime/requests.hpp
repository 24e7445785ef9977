// The handlers of the desktop side's requests that touch the core. Each runs
// on the pipe server's task, one request at a time, and finishes without
// waiting on the runtime.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnix::core {

// Result codes answered in this build; the full tables come with Setup and
// Start proper.
inline constexpr std::int32_t kSetupFailed = 1;
inline constexpr std::int32_t kStartLinkFailed = 100;

inline constexpr std::uint32_t kModeTun = 0;
inline constexpr std::uint32_t kModeSystem = 1;

std::int32_t handle_setup(std::string_view env, std::string_view config);
std::int32_t handle_start(std::uint32_t mode, std::string_view outbound);
// Probes each outbound record of a "|"-joined list; results arrive as Ping events.
void handle_ping(std::string_view items);

}  // namespace tarnix::core
