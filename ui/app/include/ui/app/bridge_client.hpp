// The UI's side of the shell's bridge: calls by method name, answered at once
// on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/messenger.hpp"

namespace tarnix::ui {

inline constexpr std::string_view kBridgeChannel = "tarnix.tarno/bridge";
inline constexpr std::string_view kEventChannel = "tarnix.tarno/event";

class BridgeClient {
 public:
  explicit BridgeClient(shell::Messenger& messenger) : messenger_(messenger) {}

  // The reply of a call answered with a value; nothing for an error, "not
  // implemented" or a value that is not a text.
  std::optional<std::string> text(std::string_view method);
  // The whole reply, for callers that read other values.
  shell::MethodResult call(std::string_view method,
                           std::optional<shell::ChannelValue> arguments = std::nullopt);

  shell::Messenger& messenger() { return messenger_; }

 private:
  shell::Messenger& messenger_;
};

}  // namespace tarnix::ui
