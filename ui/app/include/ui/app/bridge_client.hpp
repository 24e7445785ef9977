// The UI's side of the shell's bridge: calls by method name, answered at once
// on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel/channel_names.hpp"
#include "channel/messenger.hpp"

namespace tarnix::ui {

class BridgeClient {
 public:
  explicit BridgeClient(channel::Messenger& messenger) : messenger_(messenger) {}

  // The reply of a call answered with a value; nothing for an error, "not
  // implemented" or a value that is not a text.
  std::optional<std::string> text(std::string_view method);
  // The whole reply, for callers that read other values.
  channel::MethodResult call(std::string_view method,
                             std::optional<channel::ChannelValue> arguments = std::nullopt);

  channel::Messenger& messenger() { return messenger_; }

 private:
  channel::Messenger& messenger_;
};

}  // namespace tarnix::ui
