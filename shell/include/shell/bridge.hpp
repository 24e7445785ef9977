// The bridge: the method channel on which the UI application asks the shell to
// hand Setup to the service, start and stop the proxy, probe lines, change the
// routing mode and report the device identity.
#pragma once

#include <memory>
#include <string_view>

#include "shell/messenger.hpp"
#include "shell/shell_calls.hpp"

namespace tarnix::shell {

inline constexpr std::string_view kBridgeChannel = "tarnix.tarno/bridge";

// Answers the call exactly once, on the calling (UI) thread. Arguments of the
// wrong shape are answered with the error "no param" before any proxy switch or
// library call.
void handle_bridge_call(const ShellCalls& calls, const MethodCall& call,
                        std::unique_ptr<MethodReply> reply);

// Installs the bridge on the messenger.
void register_bridge_channel(Messenger& messenger, const ShellCalls& calls);

}  // namespace tarnix::shell
