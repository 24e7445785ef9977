// The handlers of the desktop side's requests that touch the core. Each runs
// on the pipe server's task, one request at a time, and finishes without
// waiting on the runtime.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnix::core {

// Setup result codes.
inline constexpr std::int32_t kSetupOk = 0;
inline constexpr std::int32_t kSetupFailed = 1;

// Start result codes.
inline constexpr std::int32_t kStartOk = 0;
inline constexpr std::int32_t kStartBadOutbound = 9;
inline constexpr std::int32_t kStartLinkFailed = 100;
inline constexpr std::int32_t kStartNoInterface = 2001;
inline constexpr std::int32_t kStartNoDriverPath = 2002;
inline constexpr std::int32_t kStartSetIfaceFailed = 2003;
inline constexpr std::int32_t kStartCoreFailed = 4;

inline constexpr std::uint32_t kModeTun = 0;
inline constexpr std::uint32_t kModeSystem = 1;

std::int32_t handle_setup(std::string_view env, std::string_view config);
std::int32_t handle_start(std::uint32_t mode, std::string_view outbound);
// Probes each outbound record of a "|"-joined list; results arrive as Ping events.
void handle_ping(std::string_view items);

}  // namespace tarnix::core
