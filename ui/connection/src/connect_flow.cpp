/*
 * Turns a chosen line into the JSON text of its connect request and hands it to the service over
 * the bridge, to start, restart or ping it. Pages come in through startLine(), stopLine() and
 * quickConnect(). The run mode in the settings picks the start method, and the shared status model
 * is told of a start or stop before the bridge is called. Replies are reduced to a three-way
 * answer: accepted, refused, or no usable reply.
 */
#include "ui/connection/connect_flow.hpp"

#include <fmt/format.h>

#include <QTimer>

#include "ui/connection/line_display.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/state/connection_status.hpp"
#include "ui/state/core_config.hpp"

namespace tarnix::ui {

namespace {

// Keeps a failed call apart from a refusal: nullopt means the call did not succeed, while a
// success whose value is false or not a bool gives false. startLine() reports the two differently.
std::optional<bool> boolReply(const channel::MethodResult& result) {
  const auto* success = std::get_if<channel::MethodSuccess>(&result);
  if (success == nullptr) return std::nullopt;
  const bool* value = success->value.get<bool>();
  return value != nullptr && *value;
}

std::optional<bool> startCall(BridgeClient& bridge, std::string_view method,
                              const std::string& outbound) {
  channel::ChannelMap arguments;
  arguments.emplace("outbound", channel::ChannelValue{outbound});
  return boolReply(bridge.call(method, channel::ChannelValue{std::move(arguments)}));
}

// The settings are read at the moment of the call, so a run mode changed earlier takes effect at
// the next start.
std::optional<bool> startInRunMode(PageContext& context, const std::string& outbound) {
  return context.settings.runMode == WindowsRunMode::Tun
             ? bridgeStartTun(context.bridge, outbound)
             : bridgeStartSystem(context.bridge, outbound);
}

}  // namespace

std::string outboundText(const SharedNode& node) {
  return connectRequestToJson(connectRequestFromShared(node)).dump();
}

std::string outboundText(const SpecialLine& line) {
  return connectRequestToJson(connectRequestFromSpecial(line)).dump();
}

// nullopt means the page holds no line at all; startLine() turns that into NoLine and pingLine()
// then sends nothing.
std::optional<std::string> outboundText(const PageLine& line) {
  if (const auto* node = std::get_if<SharedNode>(&line)) return outboundText(*node);
  if (const auto* special = std::get_if<SpecialLine>(&line)) return outboundText(*special);
  return std::nullopt;
}

std::optional<ConnectRequest> connectRequestOf(const PageLine& line) {
  if (const auto* node = std::get_if<SharedNode>(&line)) return connectRequestFromShared(*node);
  if (const auto* special = std::get_if<SpecialLine>(&line)) {
    return connectRequestFromSpecial(*special);
  }
  return std::nullopt;
}

std::optional<bool> bridgeStartTun(BridgeClient& bridge, const std::string& outbound) {
  return startCall(bridge, "start_tun", outbound);
}

std::optional<bool> bridgeStartSystem(BridgeClient& bridge, const std::string& outbound) {
  return startCall(bridge, "start_system", outbound);
}

void bridgeStop(BridgeClient& bridge) {
  bridge.call("stop");
}

// The outbounds travel as one list in a single call, so a single line is sent as a list of one.
void bridgePing(BridgeClient& bridge, const std::vector<std::string>& outbounds) {
  channel::ChannelList list;
  for (const std::string& outbound : outbounds)
    list.push_back(channel::ChannelValue{outbound});
  bridge.call("ping", channel::ChannelValue{std::move(list)});
}

std::optional<bool> bridgeSetProxyPolicy(BridgeClient& bridge, ProxyMode mode) {
  return boolReply(bridge.call(
      "set_proxy_policy", channel::ChannelValue{static_cast<std::int64_t>(proxyModeNumber(mode))}));
}

// The line is converted first, so a page without a line returns before the status model or the
// bridge is touched. The model enters its connecting state before the call goes out.
StartResult startLine(PageContext& context, const PageLine& line) {
  const std::optional<std::string> outbound = outboundText(line);
  if (!outbound) return StartResult::NoLine;
  if (context.status != nullptr) context.status->startConnecting();
  const std::optional<bool> accepted = startInRunMode(context, *outbound);
  if (!accepted) {
    logError("the start call failed");
    return StartResult::CallFailed;
  }
  if (!*accepted) {
    logDebug("the service refused the start");
    return StartResult::Refused;
  }
  return StartResult::Accepted;
}

void stopLine(PageContext& context) {
  if (context.status != nullptr) context.status->startDisconnecting();
  bridgeStop(context.bridge);
}

// Maps the status to what a click does. The traffic check concerns shared nodes with a known user:
// flow 0 and pflow 0 sum to 0, below 1, and give NoTraffic. A special line, or a missing user
// record, goes straight to Start. While a change is under way the click is ignored.
ButtonAction connectButtonAction(TarnixStatus status, const PageLine& line,
                                 const std::optional<UserRecord>& user) {
  switch (status) {
    case TarnixStatus::Idle:
      if (std::holds_alternative<SharedNode>(line) && user && userTraffic(*user) < 1) {
        return ButtonAction::NoTraffic;
      }
      return ButtonAction::Start;
    case TarnixStatus::Connected:
      return ButtonAction::Stop;
    case TarnixStatus::Connecting:
    case TarnixStatus::DisConnecting:
      break;
  }
  return ButtonAction::Ignore;
}

// Searches the groups in order and returns a copy of the first node whose id matches, or nullopt
// if none does.
std::optional<SharedNode> pickQuickNode(const LinesStore& lines) {
  for (const NodeGroup& group : lines.groups) {
    for (const SharedNode& node : group.nodes) {
      if (node.id == lines.quickNodeId) return node;
    }
  }
  return std::nullopt;
}

// Special lines take precedence: the quick node is considered when there are none. Otherwise the
// first special line alone decides, and it opens if its status is above 0.
void quickConnect(QWidget* page, PageContext& context) {
  const LinesStore& lines = context.lines;
  if (lines.specialLines.empty()) {
    if (const auto node = pickQuickNode(lines)) openSharedLine(page, context, *node);
    return;
  }
  const SpecialLine& first = lines.specialLines.front();
  if (first.status > 0) openSpecialLine(page, context, first);
}

void pingNodeGroup(BridgeClient& bridge, const NodeGroup& group) {
  std::vector<std::string> outbounds;
  outbounds.reserve(group.nodes.size());
  for (const SharedNode& node : group.nodes)
    outbounds.push_back(outboundText(node));
  bridgePing(bridge, outbounds);
}

void pingLine(BridgeClient& bridge, const PageLine& line) {
  if (auto outbound = outboundText(line)) bridgePing(bridge, {*std::move(outbound)});
}

// Stops at once and starts again after kRestartDelayMs. The outbound is copied into the timer
// because the caller's string may be gone by then; the context is held by pointer and must still
// exist when it fires. Without a status model there is nothing to tie the timer to, so the line
// stays stopped.
void restartInRunMode(PageContext& context, const std::string& outbound) {
  bridgeStop(context.bridge);
  ConnectionStatusModel* status = context.status;
  if (status == nullptr) return;
  PageContext* ctx = &context;
  // The status model lives as long as the application: the timer goes with
  // it, never with a page.
  QTimer::singleShot(kRestartDelayMs, status, [ctx, status, outbound] {
    status->startConnecting();
    // The run mode is looked up here, when the timer fires, not when the restart was asked for.
    [[maybe_unused]] const auto accepted = startInRunMode(*ctx, outbound);
  });
}

// Has no working check behind it: callers get the error value on each call.
std::expected<void, AliveCheckError> aliveCheck() {
  return std::unexpected(AliveCheckError{"not support", "aliveCheck not support platform"});
}

}  // namespace tarnix::ui
