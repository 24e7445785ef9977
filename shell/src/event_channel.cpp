/*
 * Carries text events from the library's thread to the UI's listener. A listen request stores the
 * sink and registers on_native_event; that posts each text to the main window, whose event() calls
 * deliver_native_event on the UI thread.
 */
#include "shell/event_channel.hpp"

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <memory>

#include "shell/main_window.hpp"

namespace tarnix::shell {

namespace {

// Touched only on the UI thread; the library's thread reads the flag alone.
std::unique_ptr<channel::EventSink>& event_sink_slot() {
  static std::unique_ptr<channel::EventSink> slot;
  return slot;
}
std::atomic<bool> sink_present{false};

void set_sink(std::unique_ptr<channel::EventSink> sink) {
  sink_present.store(sink != nullptr, std::memory_order_release);
  // The previous sink is destroyed on return, when the slot already holds its successor.
  auto old = std::exchange(event_sink_slot(), std::move(sink));
}

}  // namespace

void register_event_channel(channel::Messenger& messenger, const ShellCalls& calls) {
  channel::StreamHandler handler;
  // `calls` is captured by reference, so it must outlive the handler kept in the messenger.
  handler.listen = [&calls](const std::optional<channel::ChannelValue>&,
                            std::unique_ptr<channel::EventSink> sink) {
    std::fputs("eventchannel native on_listen \n", stdout);
    std::fflush(stdout);
    set_sink(std::move(sink));
    // Comes after set_sink: an event sent as soon as the callback is registered already finds the
    // flag set.
    calls.event_sink_on_listen(&on_native_event);
  };
  handler.cancel = [](const std::optional<channel::ChannelValue>&) { set_sink(nullptr); };
  messenger.set_stream_handler(std::string(channel::kEventChannel), std::move(handler));
}

void on_native_event(const char* text) {
  MainWindow* window = current_main_window.load(std::memory_order_acquire);
  if (!sink_present.load(std::memory_order_acquire) || window == nullptr || text == nullptr) {
    std::fputs("out msg in native ,there no sink ,do nothing\n", stdout);
    std::fflush(stdout);
    return;
  }
  // postEvent is safe from any thread and keeps the order of one poster.
  QCoreApplication::postEvent(window, new NativeEvent(std::string(text)));
}

void deliver_native_event(const std::string& text) {
  // An event posted before a cancel can arrive after it; the slot is empty then and the text is
  // dropped.
  if (auto& sink = event_sink_slot()) sink->success(channel::ChannelValue(text));
}

void drop_event_sink() {
  set_sink(nullptr);
}

}  // namespace tarnix::shell
