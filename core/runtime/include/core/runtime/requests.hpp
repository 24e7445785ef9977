// The handlers of the desktop side's requests that touch the core. Each runs
// on the pipe server's task, one request at a time, and finishes without
// waiting on the runtime.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnix::core {

// Setup's result codes besides the environment's payload codes (-1 not
// base64, -2 not UTF-8).
inline constexpr std::int32_t kSetupOk = 0;
inline constexpr std::int32_t kSetupFailed = 1;  // any other failure
inline constexpr std::int32_t kSetupConfigInvalid = 3;
inline constexpr std::int32_t kSetupEnvInvalid = 100;
// Start's result codes.
inline constexpr std::int32_t kStartOk = 0;
inline constexpr std::int32_t kStartRecordInvalid = 9;
inline constexpr std::int32_t kStartLinkFailed = 100;
inline constexpr std::int32_t kStartNoInterface = 2001;
inline constexpr std::int32_t kStartOutIfaceFailed = 2003;
inline constexpr std::int32_t kStartDriverPathFailed = 2002;
inline constexpr std::int32_t kStartCoreFailed = 4;

inline constexpr std::uint32_t kModeTun = 0;
inline constexpr std::uint32_t kModeSystem = 1;

std::int32_t handle_setup(std::string_view env, std::string_view config);
std::int32_t handle_start(std::uint32_t mode, std::string_view outbound);
// Probes each outbound record of a "|"-joined list; results arrive as Ping events.
void handle_ping(std::string_view items);

}  // namespace tarnix::core
