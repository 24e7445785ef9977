/*
 * Turns the messenger's callback-style reply into a return value, on which the text lookup then
 * builds.
 */
#include "ui/app/bridge_client.hpp"

namespace tarnix::ui {

channel::MethodResult BridgeClient::call(std::string_view method,
                                         std::optional<channel::ChannelValue> arguments) {
  // The callback fills this local by reference, so the messenger must answer before invoke
  // returns; if no answer comes, the caller gets "not implemented".
  channel::MethodResult result = channel::MethodNotImplemented{};
  messenger_.invoke(channel::kBridgeChannel,
                    channel::MethodCall{std::string(method), std::move(arguments)},
                    [&result](channel::MethodResult r) { result = std::move(r); });
  return result;
}

std::optional<std::string> BridgeClient::text(std::string_view method) {
  const auto result = call(method);
  const auto* success = std::get_if<channel::MethodSuccess>(&result);
  if (success == nullptr) return std::nullopt;
  if (const auto* text = success->value.get<std::string>()) return *text;
  return std::nullopt;
}

}  // namespace tarnix::ui
