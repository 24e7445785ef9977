// The connect and disconnect flow with the shell faked: what is called on
// the bridge, what the connect page shows, and the core's events that move
// the state on.
#include "ui/connection/connect_flow.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "connection_fixture.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/mode_switches.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;
using test::ConnectionRoot;
using Methods = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the stores, the recorded calls and the
// preferences file start fresh every time. The open helpers go straight to the page's location and
// so bypass the checks in openSharedLine and openSpecialLine.
struct ConnectFlow : ::testing::Test, ConnectionRoot {
  // The connect page of the line, opened as the pre-connect checks open it.
  ConnectPage* open(const SharedNode& node, bool autoStart = false) {
    std::string location = connectLocation(node);
    // connectLocation asks for an automatic start; the nine characters of "auto=true" are swapped
    // so that the test itself decides when to connect. If that text were ever missing, find would
    // return npos and replace would throw.
    if (!autoStart) location.replace(location.find("auto=true"), 9, "auto=false");
    navigator->go(location);
    return connectPage();
  }
  ConnectPage* open(const SpecialLine& line) {
    navigator->go(connectLocation(line));
    return connectPage();
  }
  AlertDialog* dialog() const { return test::openDialog(&window); }
};

// Walks one line through its full cycle: Connecting on the start call, Connected on Started,
// DisConnecting on the button, Idle on Terminal. The bridge replies alone never make it Connected
// or Idle; the injected events do.
TEST_F(ConnectFlow, AutoStartRunsOnceAfterSetUpAndTheCoreMovesTheStateOn) {
  session.setUser(test::user(2, 5000, 30));
  const SharedNode node = test::sharedNode(12, "Tokyo 1");
  ConnectPage* page = open(node, /*autoStart=*/true);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(status.currentRequest()->tag, "s_12");
  EXPECT_TRUE(shell.calls.empty());  // not before 100 ms
  // This is real time, not the manual clock: qWait runs the event loop well past the 100 ms, so a
  // second start would also show up in the list of methods.
  QTest::qWait(250);
  ASSERT_EQ(shell.methods(), Methods{"start_system"});
  EXPECT_EQ(test::FakeShell::outboundOf(shell.calls[0]), outboundText(node));
  EXPECT_EQ(status.status(), TarnixStatus::Connecting);
  EXPECT_EQ(page->connectLabel()->text(), "Connecting...");
  EXPECT_FALSE(page->statsPanel()->isVisible());

  // Comes before the first send, because the fake shell drops an event while no sink is attached.
  status.resumeCoreEvents();
  shell.send("Started|");
  // The figures are bytes shown in units of 1024: rx 409600 / 1024 gives Receive 400 K and tx
  // 20480 / 1024 gives Transmit 20 K.
  shell.send("Flow id:1,rx:409600,tx:20480|");
  EXPECT_EQ(status.status(), TarnixStatus::Connected);
  EXPECT_EQ(page->connectLabel()->text(), "connected");
  EXPECT_TRUE(page->statsPanel()->isVisible());
  EXPECT_EQ(page->transmitLabel()->text(), "Transmit 20 K");
  EXPECT_EQ(page->receiveLabel()->text(), "Receive 400 K");

  // The button stops; Terminal ends it.
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  EXPECT_EQ(shell.methods(), (Methods{"start_system", "stop"}));
  EXPECT_EQ(status.status(), TarnixStatus::DisConnecting);
  shell.send("Terminal|");
  EXPECT_EQ(status.status(), TarnixStatus::Idle);
  EXPECT_FALSE(page->connectLabel()->isVisible());
}

TEST_F(ConnectFlow, AutoStartBelongsToThePage) {
  session.setUser(test::user(2, 5000, 30));
  open(test::sharedNode(12, "Tokyo 1"), /*autoStart=*/true);
  navigator->go("/desktop_home");  // left before the 100 ms
  // Waits beyond the delay, so a pending start that outlived its page would be recorded in
  // shell.calls.
  QTest::qWait(250);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_EQ(status.status(), TarnixStatus::Idle);
}

TEST_F(ConnectFlow, RefusedStartShowsTheDialogAndWaitsForTheTimeLimit) {
  settings.runMode = WindowsRunMode::Tun;
  // The call succeeds but carries false, which is a refusal. That differs from startTunFails,
  // where the call itself returns an error.
  shell.startTunReply = false;
  session.setUser(test::user(2, 5000, 30));
  ConnectPage* page = open(test::sharedNode(12, "Tokyo 1"));
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  EXPECT_EQ(shell.methods(), Methods{"start_tun"});
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), "Start Failed");
  // A refusal does not reset the status. It stays Connecting until the time limit runs out, which
  // is why the next tap is ignored.
  EXPECT_EQ(status.status(), TarnixStatus::Connecting);

  // A tap while Connecting calls nothing.
  dialog()->accept();
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  EXPECT_EQ(shell.methods(), Methods{"start_tun"});
  // The status model runs on the manual clock, so the limit is passed by advancing 6 seconds
  // without any real waiting.
  clock.advance(6s);
  EXPECT_EQ(status.status(), TarnixStatus::Idle);
}

TEST_F(ConnectFlow, AFailedBridgeCallEndsTheFlowWithoutTheDialog) {
  settings.runMode = WindowsRunMode::Tun;
  // The fake answers start_tun with an error instead of a false reply; only the false reply brings
  // up the Start Failed dialog.
  shell.startTunFails = true;
  ConnectPage* page = open(test::specialLine(4));
  page->connectLine();
  EXPECT_EQ(shell.methods(), Methods{"start_tun"});
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(ConnectFlow, TrafficGatesSharedNodesOnlyAndNoLineGoesHome) {
  // Role 2 with zero traffic fails the check for shared nodes. The page opens regardless, since
  // navigation does not check here, and it is the button that refuses, shows the overlay text and
  // goes home.
  session.setUser(test::user(2, 0, 30));
  ConnectPage* page = open(test::sharedNode(12, "Tokyo 1"));
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_EQ(overlay->text(), "Your traffic has been consumed.");
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");

  // The same account without traffic can still start a special line, so the traffic check must not
  // move to a place that both kinds of line pass through.
  page = open(test::specialLine(4));
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  EXPECT_EQ(shell.methods(), Methods{"start_system"});

  // Clears the state left by the start above, so that connectLine meets an idle model and a page
  // without a line. The list of methods must then stay at the one earlier start.
  status.resetConnectionStatus();
  navigator->go("/tarnix?type=empty");
  connectPage()->connectLine();
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");
  EXPECT_EQ(shell.methods(), Methods{"start_system"});
}

TEST_F(ConnectFlow, ProbesSendOneCallInTheGroupsOrder) {
  // The ids 3, 1, 2 are deliberately unsorted: a probe that sorted its nodes would fail the
  // comparison by index below.
  NodeGroup group{"Asia",
                  {test::sharedNode(3, "c"), test::sharedNode(1, "a"), test::sharedNode(2, "b")}};
  pingNodeGroup(bridge, group);
  ASSERT_EQ(shell.methods(), Methods{"ping"});
  const auto* list = shell.calls[0].argument->get<channel::ChannelList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*(*list)[i].get<std::string>(), outboundText(group.nodes[i]));
  }

  // The final check expects two pings in all, one from the group and one from the button, which
  // proves that the empty line added none.
  pingLine(bridge, PageLine{});  // no line: nothing
  ConnectPage* page = open(test::specialLine(4));
  QTest::mouseClick(page->probeButton(), Qt::LeftButton);
  EXPECT_EQ(shell.methods(), (Methods{"ping", "ping"}));
}

TEST_F(ConnectFlow, DelayIndicatorFollowsItsTagAndShowsAFailedProbeAsATimeout) {
  ConnectPage* page = open(test::sharedNode(12, "Tokyo 1"));
  EXPECT_TRUE(page->delayLabel()->text().isEmpty());
  EXPECT_TRUE(page->probeButton()->isVisible());
  status.resumeCoreEvents();
  // One string carries two events, each closed by a bar. The s_13 figure comes last and must not
  // overwrite the label of s_12. A delay of 351 is one past the fast limit of 350, hence the
  // yellow.
  shell.send("Ping tag:s_12,delay:351|Ping tag:s_13,delay:20|");
  EXPECT_EQ(page->delayLabel()->text(), "Delay:<span style=\"color:#ffeb3b;\">351ms</span>");
  // A negative delay stands for a failed probe and is shown as a red Timeout, not as a number.
  shell.send("Ping tag:s_12,delay:-1|");
  EXPECT_EQ(page->delayLabel()->text(), "Delay:<span style=\"color:#f44336;\">Timeout</span>");
}

// A mode change on a running line is a stop followed by a start. The new mode is saved at once,
// but the start waits for the core's Terminal.
TEST_F(ConnectFlow, RunModeSwitchRestartsAConnectedLineEvenAfterItsPageHasGone) {
  session.setUser(test::user(2, 5000, 30));
  const SharedNode node = test::sharedNode(12, "Tokyo 1");
  ConnectPage* page = open(node);
  status.resumeCoreEvents();
  QTest::mouseClick(page->connectButton(), Qt::LeftButton);
  shell.send("Started|");
  ASSERT_EQ(status.status(), TarnixStatus::Connected);

  QTest::mouseClick(page->tunSwitch(), Qt::LeftButton);
  EXPECT_EQ(settings.runMode, WindowsRunMode::Tun);
  EXPECT_EQ(loadRunModePref(), WindowsRunMode::Tun);
  EXPECT_EQ(shell.methods(), (Methods{"start_system", "stop"}));
  EXPECT_EQ(status.status(), TarnixStatus::Connected);  // the core's Terminal moves it
  // The restart must not depend on the page object: it still has to run after navigation has
  // replaced the page.
  navigator->go("/desktop_home");                       // the page goes
  shell.send("Terminal|");
  // Allows real time for the delayed restart. The third call must then be start_tun with the same
  // outbound text as the first start.
  QTest::qWait(700);
  ASSERT_EQ(shell.methods(), (Methods{"start_system", "stop", "start_tun"}));
  EXPECT_EQ(test::FakeShell::outboundOf(shell.calls[2]), outboundText(node));
  EXPECT_EQ(status.status(), TarnixStatus::Connecting);
}

TEST_F(ConnectFlow, RunModeSwitchWhileIdleOnlySavesAndWithoutALineGoesHome) {
  const SharedNode node = test::sharedNode(12, "Tokyo 1");
  lines.groups = {{"Asia", {node}}};
  ConnectPage* page = open(node);
  QTest::mouseClick(page->tunSwitch(), Qt::LeftButton);
  EXPECT_EQ(loadRunModePref(), WindowsRunMode::Tun);
  EXPECT_TRUE(page->tunText()->text().startsWith("[tun mode on] Fully proxy"));
  EXPECT_TRUE(shell.calls.empty());

  // Sets the model to Connecting directly instead of through the page, so shell.calls stays empty
  // and the later check can show that the switch itself sent nothing.
  status.startConnecting();
  status.resumeCoreEvents();
  shell.send("Started|");
  navigator->go("/tarnix?type=empty");
  QTest::mouseClick(connectPage()->tunSwitch(), Qt::LeftButton);
  EXPECT_TRUE(shell.calls.empty());  // the running line keeps its mode
  // "/home", which leads back to the running line.
  EXPECT_TRUE(navigator->currentLocation().starts_with("/tarnix?type=share&auto=false"));
}

TEST_F(ConnectFlow, ProxyModeSheetHandsTheChoiceToTheCoreWithoutSavingIt) {
  // DIRECT has a label on the page but no row in the sheet, so none of the three rows is checked
  // at first.
  settings.config.ctl.proxy_mode = ProxyMode::DIRECT;
  ConnectPage* page = open(test::sharedNode(12, "Tokyo 1"));
  EXPECT_EQ(page->proxyModeLabel()->text(), "Branch Base Rule");
  auto* sheet = new ProxyModeSheet(page, context);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(sheet->row(i)->isChecked());
  sheet->choose(2);
  EXPECT_EQ(settings.config.ctl.proxy_mode, ProxyMode::GLOBAL_PROXY);
  EXPECT_EQ(page->proxyModeLabel()->text(), "Global Proxy");
  ASSERT_EQ(shell.methods(), Methods{"set_proxy_policy"});
  // Row 2 selects GLOBAL_PROXY, and the core receives it as the integer 0. The row index and the
  // value sent are different numbers and must not be swapped.
  EXPECT_EQ(*shell.calls[0].argument->get<std::int64_t>(), 0);
  EXPECT_EQ(loadProxyModePref(), ProxyMode::AUTO_DNS);  // nothing stored

  // The selected row tapped again: the sheet closes, nothing else.
  sheet = new ProxyModeSheet(page, context);
  EXPECT_TRUE(sheet->row(2)->isChecked());
  sheet->choose(2);
  // The count is still one from the first choice, so tapping the selected row sent no second call.
  EXPECT_EQ(shell.calls.size(), 1u);
}

TEST_F(ConnectFlow, BackWhileConnectedPromptsAndDisconnectStops) {
  session.setUser(test::user(2, 5000, 30));
  ConnectPage* page = open(test::sharedNode(12, "Tokyo 1"));
  // The return value tells whether the page consumed the back press: false lets it continue, true
  // means that the prompt has taken it.
  EXPECT_FALSE(page->onConnectPageBack());  // Idle: the back press goes on
  status.startConnecting();
  status.resumeCoreEvents();
  shell.send("Started|");
  EXPECT_TRUE(page->onConnectPageBack());
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->content(), "The line is connected, is it disconnected?");
  // The last button is the one that confirms the disconnect.
  dialog()->buttons().back()->click();
  EXPECT_EQ(shell.methods(), Methods{"stop"});
  EXPECT_EQ(status.status(), TarnixStatus::DisConnecting);
}

TEST_F(ConnectFlow, QuickConnectPicksTheQuickNodeOrTheFirstDedicatedLine) {
  session.setUser(test::user(2, 5000, 30));
  // The quick node sits in the second group, so the search has to go through all groups and not
  // just the first.
  lines.groups = {{"Europe", {test::sharedNode(7, "Paris", "Europe")}},
                  {"Asia", {test::sharedNode(12, "Tokyo 1")}}};
  lines.quickNodeId = 12;
  EXPECT_EQ(pickQuickNode(lines)->id, 12);
  quickConnect(nullptr, context);
  EXPECT_EQ(navigator->currentLocation(), connectLocation(lines.groups[1].nodes[0]));

  navigator->go("/desktop_home");
  lines.quickNodeId = 99;  // no node carries it
  quickConnect(nullptr, context);
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");

  lines.quickNodeId = 12;
  // Dedicated lines take precedence over the quick node. Status 0 marks the first one as under
  // repair, and there is no fallback to the second line or to node 12, although both could be
  // opened.
  lines.specialLines = {test::specialLine(4, 20, 0), test::specialLine(5)};
  quickConnect(nullptr, context);  // the first one is under repair: nothing at all
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");
  EXPECT_EQ(dialog(), nullptr);
  // With the order swapped the working line comes first and opens, so only the position in the
  // list decides.
  lines.specialLines = {test::specialLine(5), test::specialLine(4, 20, 0)};
  quickConnect(nullptr, context);
  EXPECT_EQ(navigator->currentLocation(), connectLocation(lines.specialLines[0]));
}

}  // namespace
}  // namespace tarnix::ui
