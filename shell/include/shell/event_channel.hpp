// The event channel: the service's event lines, which tarnixffi hands to a
// callback on its own thread, are copied, posted to the main window and sent
// on the UI thread to the UI's listener, in the order they arrived.
#pragma once

#include <QEvent>
#include <string>
#include <string_view>

#include "channel/channel_names.hpp"
#include "channel/messenger.hpp"
#include "shell/shell_calls.hpp"

namespace tarnix::shell {

// One relayed event line on its way to the UI thread; the posted event owns
// the copy until the window has handled it.
class NativeEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 100);
  explicit NativeEvent(std::string text) : QEvent(kType), text(std::move(text)) {}
  std::string text;
};

// Installs the listen and cancel handlers of the event channel. Each listen
// replaces the sink and hands on_native_event to the library again.
void register_event_channel(channel::Messenger& messenger, const ShellCalls& calls);

// The library's callback: any thread. Drops the line (with a log line) while
// no one listens or no main window exists; otherwise posts it and returns.
void on_native_event(const char* text);

// On the UI thread: sends a posted line to the listener, if one still listens.
void deliver_native_event(const std::string& text);

// Destroys the sink at the end of the program, on the UI thread.
void drop_event_sink();

}  // namespace tarnix::shell
