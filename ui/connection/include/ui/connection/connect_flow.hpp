// From a tap to a running or stopped core: the start of a line in the saved
// run mode, the stop, the quick connect of the home pages, the latency probe,
// the run-mode restart and the thin wrappers over the shell's bridge methods.
// The UI never learns directly whether the core is up: it moves the state to
// Connecting or DisConnecting itself and the core's events move it on.
#pragma once

#include <QWidget>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/api/records/enums.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/app/bridge_client.hpp"
#include "ui/app/page_context.hpp"

namespace tarnix::ui {

// The line of a connect page: a shared node, a dedicated line, or none.
using PageLine = std::variant<std::monostate, SharedNode, SpecialLine>;

// The outbound record's JSON text, which the start and probe calls carry.
std::string outboundText(const SharedNode& node);
std::string outboundText(const SpecialLine& line);
std::optional<std::string> outboundText(const PageLine& line);
std::optional<ConnectRequest> connectRequestOf(const PageLine& line);

// The bridge methods. None: the shell answered with an error (or has no such
// method); the flow that called ends there. A reply that is no boolean
// counts as false.
std::optional<bool> bridgeStartTun(BridgeClient& bridge, const std::string& outbound);
std::optional<bool> bridgeStartSystem(BridgeClient& bridge, const std::string& outbound);
void bridgeStop(BridgeClient& bridge);
void bridgePing(BridgeClient& bridge, const std::vector<std::string>& outbounds);
std::optional<bool> bridgeSetProxyPolicy(BridgeClient& bridge, ProxyMode mode);

enum class StartResult { NoLine, Accepted, Refused, CallFailed };

// Connecting, then "start_tun" or "start_system" by the saved run mode. The
// state waits for the core's Started (or the status model's time limit)
// whatever the shell answers.
StartResult startLine(PageContext& context, const PageLine& line);

// DisConnecting, then "stop"; the core's Terminal (or the time limit) ends it.
void stopLine(PageContext& context);

// What the connect button does now: start only from Idle (a shared node
// needs traffic left; the user is sent home without it), stop only from
// Connected, nothing in the passing states.
enum class ButtonAction { Start, Stop, NoTraffic, Ignore };
ButtonAction connectButtonAction(TarnixStatus status, const PageLine& line,
                                 const std::optional<UserRecord>& user);

// The shared node whose id is the quick node id, by group order and then
// list order; none when no node carries it.
std::optional<SharedNode> pickQuickNode(const LinesStore& lines);

// With dedicated lines: the first of them when its status is above 0, else
// nothing (shared nodes are not looked at). Without: the quick node. The
// line goes through the checks before it opens.
void quickConnect(QWidget* page, PageContext& context);

// One "ping" with the outbounds of every node of the group, in list order.
void pingNodeGroup(BridgeClient& bridge, const NodeGroup& group);
// One "ping" with the line's outbound; nothing without a line.
void pingLine(BridgeClient& bridge, const PageLine& line);

// After a run-mode switch while connected: "stop" at once and, 500 ms later,
// Connecting and the start in the run mode then in the store. It belongs to
// the connection, not to a page: it completes when the page that asked is
// gone. The reply of the start is not looked at.
void restartInRunMode(PageContext& context, const std::string& outbound);

inline constexpr int kRestartDelayMs = 500;

// The check phones run to keep the connection alive in the background. A
// desktop process has nothing to keep alive: it fails at once.
struct AliveCheckError {
  std::string code;     // "not support"
  std::string message;  // "aliveCheck not support platform"
};
std::expected<void, AliveCheckError> aliveCheck();

}  // namespace tarnix::ui
