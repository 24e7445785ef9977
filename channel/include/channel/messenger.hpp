// The in-process messenger between the shell and the UI application: method
// channels (a call answered exactly once with a value, an error or "not
// implemented") and event channels (a stream of values to a listener), both
// found by name. Everything here runs on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channel/channel_value.hpp"

namespace tarnix::channel {

struct MethodCall {
  std::string method;
  std::optional<ChannelValue> arguments;  // absent: the call carries none
};

struct MethodSuccess {
  ChannelValue value;
  bool operator==(const MethodSuccess&) const = default;
};
struct MethodError {
  std::string code;
  std::string message;
  bool operator==(const MethodError&) const = default;
};
struct MethodNotImplemented {
  bool operator==(const MethodNotImplemented&) const = default;
};
using MethodResult = std::variant<MethodSuccess, MethodError, MethodNotImplemented>;

// The answer of one call. It answers once: later answers are ignored, and a
// reply dropped unanswered answers "not implemented", so a caller never waits
// for an answer that cannot come.
class MethodReply {
 public:
  using Callback = std::function<void(MethodResult)>;
  explicit MethodReply(Callback callback) : callback_(std::move(callback)) {}
  ~MethodReply() { answer(MethodNotImplemented{}); }
  MethodReply(const MethodReply&) = delete;
  MethodReply& operator=(const MethodReply&) = delete;

  void success(ChannelValue value) { answer(MethodSuccess{std::move(value)}); }
  void error(std::string code, std::string message) {
    answer(MethodError{std::move(code), std::move(message)});
  }
  void not_implemented() { answer(MethodNotImplemented{}); }

 private:
  void answer(MethodResult result);
  Callback callback_;
};

using MethodHandler = std::function<void(const MethodCall&, std::unique_ptr<MethodReply>)>;

// Where a stream channel's events go while the UI listens.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void success(const ChannelValue& event) = 0;
};

struct StreamHandler {
  std::function<void(const std::optional<ChannelValue>& arguments, std::unique_ptr<EventSink>)>
      listen;
  std::function<void(const std::optional<ChannelValue>& arguments)> cancel;
};

class Messenger {
 public:
  void set_method_handler(std::string channel, MethodHandler handler);
  void set_stream_handler(std::string channel, StreamHandler handler);

  // A call on a channel nobody serves is answered "not implemented".
  void invoke(std::string_view channel, const MethodCall& call, MethodReply::Callback on_result);
  // False when nobody serves the channel.
  bool listen(std::string_view channel, std::unique_ptr<EventSink> sink,
              const std::optional<ChannelValue>& arguments = std::nullopt);
  bool cancel(std::string_view channel,
              const std::optional<ChannelValue>& arguments = std::nullopt);

 private:
  std::map<std::string, MethodHandler, std::less<>> methods_;
  std::map<std::string, StreamHandler, std::less<>> streams_;
};

}  // namespace tarnix::channel
