// The connect path as the user meets it, for looking at: the login and
// registration forms, the home page with lines, flags and delays, the phone
// home with its two tabs, a pre-connect dialog, the user guide, the connect
// page idle, connecting and connected, the proxy-mode sheet and "Start
// Failed". With TARNIX_UI_SCREENSHOTS set to a folder the test saves each
// screen there (run it under xvfb-run with QT_QPA_PLATFORM=xcb, LANG for the
// language and QT_SCALE_FACTOR for a scale).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>

#include "screen_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/ui_app.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/home_page.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/mode_switches.hpp"
#include "ui/connection/phone_home_page.hpp"
#include "ui/pages/account_form_page.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/state/connection_status.hpp"

namespace tarnix::ui {
namespace {

// Proxy mode sheets are a type of their own that closeAlertDialogs() does not look for, so they
// are closed here too. Handling events afterwards lets the closing take effect before the next
// picture.
void closeDialogs(QWidget& window) {
  test::closeAlertDialogs(window);
  for (ProxyModeSheet* sheet : window.findChildren<ProxyModeSheet*>())
    sheet->close();
  QApplication::processEvents();
}

SharedNode node(std::int64_t id, const char* name, const char* country, const char* type,
                std::vector<std::string> features, std::int64_t bandwidth) {
  SharedNode n;
  n.id = id;
  n.node_name = name;
  n.country = country;
  n.nodetype = type;
  n.settings = "sealed";
  n.bandwidth = bandwidth;
  n.feature = std::move(features);
  return n;
}

// The test plays the service itself: it answers the bridge calls and pushes event lines through
// the sink it captured. The steps depend on their order, since the user, the lines and the
// connection state carry over from one screen to the next.
TEST(Screens, TheConnectPathRenders) {
  tarnix::test::TempDir dir("tnx-connect-screens");
  Preferences::use_file((dir.path() / "prefs.ini").string());
  AppGlobals::get() = AppGlobals{};
  channel::Messenger messenger;
  // Destroyed after the window, which is declared later, so the cancel handler can still reset it
  // while the app is torn down.
  std::unique_ptr<channel::EventSink> sink;
  channel::StreamHandler events;
  // Keeps the sink the app hands over, so that the test can send events of its own further down.
  events.listen = [&sink](const std::optional<channel::ChannelValue>&,
                          std::unique_ptr<channel::EventSink> s) { sink = std::move(s); };
  events.cancel = [&sink](const std::optional<channel::ChannelValue>&) { sink.reset(); };
  messenger.set_stream_handler(std::string(channel::kEventChannel), std::move(events));
  messenger.set_method_handler(
      std::string(channel::kBridgeChannel),
      [](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> r) {
        // The call succeeds but its result is false, which is the refusal needed for the
        // "start-failed" picture at the end. A start in system mode is accepted, and methods not
        // named here get an error.
        if (call.method == "start_tun") return r->success(false);
        if (call.method == "start_system" || call.method == "stop" || call.method == "ping")
          return r->success(true);
        r->error("read failed", "read failed");
      });
  QMainWindow window;
  UiApp* app = test::startShownUiApp(window, messenger);
  ASSERT_NE(app, nullptr);
  PageContext& context = app->context();
  Navigator& navigator = app->navigator();

  navigator.push("/login");
  auto* login = qobject_cast<AccountFormPage*>(navigator.currentPage());
  ASSERT_NE(login, nullptr);
  login->emailField()->setText("user@example.org");
  login->passwordField()->setText("secret1");
  test::saveScreen(window, "login");
  navigator.go("/regist");
  test::saveScreen(window, "register");

  UserRecord user;
  user.uid = 10001;
  user.role = 3;
  user.flow = 1'536'000;
  user.time = 9;
  context.session.setUser(user);
  context.settings.site.control.risk_notify = true;
  NodeList list;
  SpecialLine special;
  special.id = 7;
  special.package_name = "Dedicated US";
  special.node_name = "Office line";
  special.country = "us";
  special.addr = "203.0.113.7";
  special.settings = "sealed";
  special.bandwidth = 51200;
  special.status = 1;
  special.remain = 5;
  // A copy with another id, no node name and status 0, so that the list shows two dedicated lines
  // that differ.
  SpecialLine repair = special;
  repair.id = 8;
  repair.node_name.clear();
  repair.package_name = "Dedicated JP";
  repair.country = "jp";
  repair.status = 0;
  repair.remain = 21;
  list.special_node = {special, repair};
  // The types are mixed on purpose of grouping: applyNodeList() makes three groups from them,
  // Premium with 11 and 13, Asia with 12 and 14, and Europe with 15.
  list.share_node = {
      node(11, "Hong Kong 01", "hk", "Premium", {"udp", "ipv6", "GPT", "netflix"}, 102400),
      node(12, "Tokyo 02", "jp", "Asia", {"game"}, 51200),
      node(13, "Singapore 01", "sg", "Premium", {}, 20480),
      node(14, "Seoul 01", "kr", "Asia", {"tunnel"}, 30720),
      node(15, "Frankfurt 01", "de", "Europe", {"steam"}, 40960)};
  list.quick_node = 12;
  context.lines.applyNodeList(list);
  for (auto [tag, delay] :
       {std::pair{"s_11", 86}, {"s_12", 512}, {"s_13", 1450}, {"s_14", -1}, {"p_7", 120}}) {
    context.lines.setDelay(tag, delay);
  }

  // The home opens with the user guide on top, so the guide is saved first and the lines once it
  // is closed.
  navigator.go("/desktop_home");
  test::saveScreen(window, "user-guide");
  closeDialogs(window);
  test::saveScreen(window, "home-lines");

  // The narrow-window home: its guide leaves out the first paragraph.
  navigator.go("/phone_home");
  test::saveScreen(window, "phone-user-guide");
  closeDialogs(window);
  test::saveScreen(window, "phone-home");
  auto* phone = qobject_cast<PhoneHomePage*>(navigator.currentPage());
  ASSERT_NE(phone, nullptr);
  phone->setCurrentTab(PhoneHomePage::Me);
  test::saveScreen(window, "phone-home-me");
  navigator.go("/desktop_home");
  closeDialogs(window);

  // Only the copy loses its traffic; the full record is put back after the picture. With a flow of
  // 0, opening a line brings up a dialog instead of connecting.
  context.session.setUser([&] {
    UserRecord spent = user;
    spent.flow = 0;
    return spent;
  }());
  openSharedLine(navigator.currentPage(), context, list.share_node[0]);
  test::saveScreen(window, "pre-connect-dialog");
  closeDialogs(window);
  context.session.setUser(user);

  navigator.go(connectLocation(list.share_node[1]));
  // The page starts the line by itself 100 ms after it is set up.
  QElapsedTimer timer;
  timer.start();
  // Handles events until the page reports Connecting or 5 seconds have passed. A timeout is not
  // asserted, so the picture would then show another state.
  while (context.status->status() != TarnixStatus::Connecting && timer.elapsed() < 5000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  test::saveScreen(window, "connect-connecting");
  // Stops the test here if the app never listened, before the null sink is used.
  ASSERT_TRUE(sink);
  sink->success(channel::ChannelValue{"Started|"});
  // The counters are 50 MiB received (50 × 1048576 = 52428800) and 3 MiB sent (3145728).
  sink->success(channel::ChannelValue{"Flow id:1,rx:52428800,tx:3145728|"});
  QTest::qWait(2100);  // the run time counts
  test::saveScreen(window, "connect-connected");
  auto* page = navigator.currentPage()->findChild<ConnectPage*>();
  ASSERT_NE(page, nullptr);
  // The page is the sheet's parent and owns it, which also lets closeDialogs() find it below the
  // window.
  new ProxyModeSheet(page, context);
  test::saveScreen(window, "proxy-mode-sheet");
  closeDialogs(window);
  sink->success(channel::ChannelValue{"Terminal|"});
  test::saveScreen(window, "connect-idle");

  navigator.go(connectLocation(special));
  // 50 ms stays under the 100 ms after which the page starts the line by itself, so the mode is
  // already Tun when the first start is made.
  QTest::qWait(50);
  context.settings.runMode = WindowsRunMode::Tun;
  // Looked up again because go() has opened another connect page; the earlier pointer belongs to
  // the one left behind.
  page = navigator.currentPage()->findChild<ConnectPage*>();
  page->connectLine();  // the service refuses
  test::saveScreen(window, "start-failed");
  closeDialogs(window);
}

}  // namespace
}  // namespace tarnix::ui
