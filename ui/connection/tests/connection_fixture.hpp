// The root a connection screen stands on, for tests: the shell faked on both
// channels (every bridge call recorded with its argument, start replies
// chosen by the test, event lines injected), the stores, the status model on
// a manual clock, a navigator over the application's routes and the overlay.
#pragma once

#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "root_state.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/app/preferences.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/home_page.hpp"
#include "ui/connection/phone_home_page.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/connection_status.hpp"
#include "ui/state/ui_clock.hpp"

namespace tarnix::ui::test {

struct BridgeCall {
  std::string method;
  std::optional<channel::ChannelValue> argument;
};

// Stands in for the native side of both channels. The handlers capture this, so the object must
// keep its address and outlive any call the messenger can still make to them.
class FakeShell {
 public:
  explicit FakeShell(channel::Messenger& messenger) {
    channel::StreamHandler events;
    // The sink is held from listen until cancel; events sent outside that span go nowhere.
    events.listen = [this](const std::optional<channel::ChannelValue>&,
                           std::unique_ptr<channel::EventSink> s) { sink_ = std::move(s); };
    events.cancel = [this](const std::optional<channel::ChannelValue>&) { sink_.reset(); };
    messenger.set_stream_handler(std::string(channel::kEventChannel), std::move(events));
    messenger.set_method_handler(
        std::string(channel::kBridgeChannel),
        [this](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> reply) {
          // Recorded before any reply is chosen, so refused and failing calls appear in methods()
          // as well.
          calls.push_back({call.method, call.arguments});
          // Tested before startTunReply, so the failure wins when both are set. Methods other than
          // start_tun get a plain true.
          if (call.method == "start_tun" && startTunFails) return reply->error("", "no service");
          if (call.method == "start_tun") return reply->success(startTunReply);
          reply->success(true);
        });
  }

  // The core's event line, as the service writes it.
  void send(const std::string& event) {
    if (sink_) sink_->success(channel::ChannelValue{event});
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const BridgeCall& call : calls)
      names.push_back(call.method);
    return names;
  }
  // The "outbound" text of a start call.
  static std::string outboundOf(const BridgeCall& call) {
    // A missing argument, another type or an absent key ends in an empty string, so a wrong call
    // shows up as a failed comparison instead of a crash.
    const auto* map = call.argument ? call.argument->get<channel::ChannelMap>() : nullptr;
    if (map == nullptr || !map->contains("outbound")) return {};
    const auto* text = map->at("outbound").get<std::string>();
    return text != nullptr ? *text : std::string();
  }

  std::vector<BridgeCall> calls;
  bool startTunReply = true;
  bool startTunFails = false;

 private:
  std::unique_ptr<channel::EventSink> sink_;
};

// The dialog open over the window, the newest one; null when none is.
inline AlertDialog* openDialog(const QWidget* window) {
  AlertDialog* open = nullptr;
  for (AlertDialog* dialog : window->findChildren<AlertDialog*>()) {
    // Closed dialogs can still be children of the window, hence the isOpen test. Later matches
    // overwrite earlier ones, so the last open child wins.
    if (dialog->isOpen()) open = dialog;
  }
  return open;
}

// The settings text derives from the id, for example "sealed-12" for 12, which keeps nodes with
// different ids distinguishable in the outbound text.
inline SharedNode sharedNode(std::int64_t id, std::string name, std::string nodetype = "Asia") {
  SharedNode node;
  node.id = id;
  node.node_name = std::move(name);
  node.country = "jp";
  node.nodetype = std::move(nodetype);
  node.settings = "sealed-" + std::to_string(id);
  node.bandwidth = 10240;
  return node;
}

// The defaults, 20 remaining and status 1, describe a line that passes its gate. Zero or less
// remaining means expired, and status 0 means under repair.
inline SpecialLine specialLine(std::int64_t id, std::int64_t remain = 20, std::int64_t status = 1) {
  SpecialLine line;
  line.id = id;
  line.package_name = "Static " + std::to_string(id);
  line.country = "us";
  line.addr = "203.0.113.7";
  line.settings = "sealed-p" + std::to_string(id);
  line.bandwidth = 20480;
  line.status = status;
  line.remain = remain;
  return line;
}

// All three parameters have the same type, so the compiler will not catch a swap: the order is
// role, traffic, days.
inline UserRecord user(std::int64_t role, std::int64_t traffic, std::int64_t days) {
  UserRecord record;
  record.uid = 10001;
  record.role = role;
  record.flow = traffic;
  record.time = days;
  return record;
}

// The preferences in a file of the test's own.
struct TestPreferences {
  // The member dir is initialised before the constructor body runs, so its path already exists
  // here.
  TestPreferences() { Preferences::use_file((dir.path() / "prefs.ini").string()); }
  tarnix::test::TempDir dir{"tnx-connection"};
};

// TestPreferences is the first base, so the preferences file is redirected before the root state
// and the members are built.
struct ConnectionRoot : TestPreferences, TestRootState {
  explicit ConnectionRoot(const AppLocalizations& texts = AppLocalizationsEn::instance())
      : TestRootState(texts) {
    context.status = &status;
    AppPages pages;
    pages.byPath["/desktop_home"] = buildDesktopHomePage;
    pages.byPath["/phone_home"] = buildPhoneHomePage;
    pages.connect = buildConnectPage;
    // The probes read the status model on each call, so navigation follows the current connection
    // state and not the one at construction.
    navigator = std::make_unique<Navigator>(
        context, buildAppRoutes(std::move(pages)),
        ConnectionProbe{
            .lineConnected = [this] { return status.status() == TarnixStatus::Connected; },
            .currentTag = [this]() -> std::optional<std::string> {
              if (const auto& request = status.currentRequest()) return request->tag;
              return std::nullopt;
            }},
        &window);
    overlay = std::make_unique<Overlay>(&window);
    context.overlay = overlay.get();
    window.resize(960, 720);
    navigator->resize(960, 720);
    window.show();
  }

  // Null when the current page holds no ConnectPage, as on the home page.
  ConnectPage* connectPage() const { return navigator->currentPage()->findChild<ConnectPage*>(); }

  // The order of the members matters. The clock and the shell precede the status model, which is
  // built on the clock and listens through the channel that the shell serves. The navigator and
  // the overlay follow the window, so they are destroyed first and detach from it before it
  // deletes its remaining children.
  ManualUiClock clock;
  FakeShell shell{messenger};
  ConnectionStatusModel status{bridge, lineDelayCallback(lines), sessionTrafficCallback(session),
                               clock};
  QWidget window;
  std::unique_ptr<Navigator> navigator;
  std::unique_ptr<Overlay> overlay;
};

}  // namespace tarnix::ui::test
