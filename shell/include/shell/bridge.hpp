// The bridge: the method channel on which the UI application asks the shell to
// hand Setup to the service, start and stop the proxy, probe lines, change the
// routing mode and report the device identity.
#pragma once

#include <memory>
#include <string_view>

#include "channel/channel_names.hpp"
#include "channel/messenger.hpp"
#include "shell/shell_calls.hpp"

namespace tarnix::shell {

// Answers the call exactly once, on the calling (UI) thread. Arguments of the
// wrong shape are answered with the error "no param" before any proxy switch or
// library call.
void handle_bridge_call(const ShellCalls& calls, const channel::MethodCall& call,
                        std::unique_ptr<channel::MethodReply> reply);

// Installs the bridge on the messenger.
void register_bridge_channel(channel::Messenger& messenger, const ShellCalls& calls);

}  // namespace tarnix::shell
