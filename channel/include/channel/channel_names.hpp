// The names of the two channels between the shell and the UI application.
#pragma once

#include <string_view>

namespace tarnix::channel {

// Method calls from the UI to the shell (Setup, start, stop, probes, identity).
inline constexpr std::string_view kBridgeChannel = "tarnix.tarno/bridge";
// The service's event lines, from the shell to the UI.
inline constexpr std::string_view kEventChannel = "tarnix.tarno/event";

}  // namespace tarnix::channel
