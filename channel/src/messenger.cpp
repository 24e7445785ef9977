/*
 * Routes calls and stream requests by channel name to the handler registered for it, where a later
 * registration replaces the earlier one. Each call travels with a reply object that carries the
 * caller's callback until something answers.
 */
#include "channel/messenger.hpp"

namespace tarnix::channel {

void MethodReply::answer(MethodResult result) {
  if (!callback_) return;
  // The callback is taken out and the member cleared before the call, so a nested answer or the
  // destructor finds nothing left to run.
  auto callback = std::move(callback_);
  callback_ = nullptr;
  callback(std::move(result));
}

void Messenger::set_method_handler(std::string channel, MethodHandler handler) {
  methods_.insert_or_assign(std::move(channel), std::move(handler));
}

void Messenger::set_stream_handler(std::string channel, StreamHandler handler) {
  streams_.insert_or_assign(std::move(channel), std::move(handler));
}

void Messenger::invoke(std::string_view channel, const MethodCall& call,
                       MethodReply::Callback on_result) {
  auto reply = std::make_unique<MethodReply>(std::move(on_result));
  const auto it = methods_.find(channel);
  if (it == methods_.end()) return reply->not_implemented();
  // The handler owns the reply from here and may keep it to answer after invoke returns.
  it->second(call, std::move(reply));
}

bool Messenger::listen(std::string_view channel, std::unique_ptr<EventSink> sink,
                       const std::optional<ChannelValue>& arguments) {
  const auto it = streams_.find(channel);
  // On this path the sink is destroyed unused.
  if (it == streams_.end() || !it->second.listen) return false;
  it->second.listen(arguments, std::move(sink));
  return true;
}

bool Messenger::cancel(std::string_view channel, const std::optional<ChannelValue>& arguments) {
  const auto it = streams_.find(channel);
  if (it == streams_.end() || !it->second.cancel) return false;
  it->second.cancel(arguments);
  return true;
}

}  // namespace tarnix::channel
