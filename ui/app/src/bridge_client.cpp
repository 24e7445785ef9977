#include "ui/app/bridge_client.hpp"

namespace tarnix::ui {

shell::MethodResult BridgeClient::call(std::string_view method,
                                       std::optional<shell::ChannelValue> arguments) {
  shell::MethodResult result = shell::MethodNotImplemented{};
  messenger_.invoke(kBridgeChannel, shell::MethodCall{std::string(method), std::move(arguments)},
                    [&result](shell::MethodResult r) { result = std::move(r); });
  return result;
}

std::optional<std::string> BridgeClient::text(std::string_view method) {
  const auto result = call(method);
  const auto* success = std::get_if<shell::MethodSuccess>(&result);
  if (success == nullptr) return std::nullopt;
  if (const auto* text = success->value.get<std::string>()) return *text;
  return std::nullopt;
}

}  // namespace tarnix::ui
