// The line list as the user sees it: its cards in order, the rows' texts and
// colours, and a delay that redraws only its own statistics line; and the two
// home pages around it.
#include "ui/connection/lines_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "connection_fixture.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/line_widgets.hpp"
#include "ui/connection/phone_home_page.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {
namespace {

struct LinesList : ::testing::Test, test::ConnectionRoot {
  LinesList() {
    session.setUser(test::user(2, 5000, 30));
    NodeList list;
    SharedNode gpt = test::sharedNode(3, "Seoul <b>1</b>", "Zeta");
    gpt.feature = {"GPT-udp", "ipv6", "netflix", "steam", "udp"};
    list.share_node = {gpt, test::sharedNode(1, "Tokyo 1", "Asia"),
                       test::sharedNode(2, "Paris", "Europe"),
                       test::sharedNode(4, "Seoul 2", "Zeta")};
    list.quick_node = 1;
    lines.applyNodeList(list);
  }

  LinesPage* page() const { return navigator->currentPage()->findChild<LinesPage*>(); }
  QStringList cardTitles() const {
    QStringList titles;
    for (QWidget* card : page()->cards()) {
      titles << card->objectName() + ":" + static_cast<LineCard*>(card)->title()->text();
    }
    return titles;
  }
};

TEST_F(LinesList, GroupsKeepTheBackendsOrderAndSpecialLinesComeFirst) {
  navigator->go("/desktop_home");
  EXPECT_EQ(cardTitles(),
            (QStringList{"nodeGroupCard:Zeta", "nodeGroupCard:Asia", "nodeGroupCard:Europe"}));
  settings.site.control.special_node_null_notice = true;
  settings.notify();
  EXPECT_EQ(cardTitles().back(), "promoCard:Static & Exclusive");

  SpecialLine remarked = test::specialLine(8, 6, 0);
  remarked.node_name = "my remark";
  NodeList list;
  list.share_node = {test::sharedNode(1, "Tokyo 1", "Asia")};
  list.special_node = {test::specialLine(7, 14), remarked};
  lines.applyNodeList(list);
  EXPECT_EQ(cardTitles(),
            (QStringList{"specialLinesCard:Static & Exclusive", "nodeGroupCard:Asia"}));
  auto* special = page()->cards().front();
  QStringList texts;
  for (QLabel* label : special->findChildren<QLabel*>())
    texts << label->text();
  EXPECT_TRUE(texts.contains("Static 7"));
  EXPECT_TRUE(texts.contains("my remark"));
  EXPECT_TRUE(texts.contains("under maintenance"));
  EXPECT_TRUE(
      texts.contains("The line still has <span style=\"color:#4caf50\">14</span> days to expire"));
  EXPECT_TRUE(
      texts.contains("The line still has <span style=\"color:#f44336\">6</span> days to expire"));
}

TEST_F(LinesList, RowsShowBackendTextsAsPlainTextAndAtMostThreeChips) {
  navigator->go("/desktop_home");
  QWidget* zeta = page()->cards().front();
  const auto chips = zeta->findChildren<FeatureChip*>();
  ASSERT_EQ(chips.size(), 3);
  EXPECT_EQ(chips[0]->text(), "GPT-udp");
  EXPECT_TRUE(chips[0]->styleSheet().contains("#36844f"));  // GPT before udp
  QLabel* name = nullptr;
  for (QLabel* label : zeta->findChildren<QLabel*>()) {
    if (label->text() == "Seoul <b>1</b>") name = label;
  }
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(page()->statsOf("s_3")->text(), "Bandwidth:10M ");
}

TEST_F(LinesList, ADelayRedrawsOnlyItsStatisticsLine) {
  navigator->go("/desktop_home");
  const int builds = page()->builds();
  status.resumeCoreEvents();
  shell.send("Ping tag:s_1,delay:1001|Ping tag:s_2,delay:0|");
  EXPECT_EQ(page()->builds(), builds);
  EXPECT_EQ(page()->statsOf("s_1")->text(),
            "Bandwidth:10M Delay : <span style=\"color:#f44336\">1001</span> ms");
  EXPECT_TRUE(page()->statsOf("s_2")->text().contains("Timeout"));
  EXPECT_EQ(page()->statsOf("s_3")->text(), "Bandwidth:10M ");

  // A new list keeps the measured delays.
  lines.applyNodeList(NodeList{{test::sharedNode(1, "Tokyo 1", "Asia")}, {}, 1});
  EXPECT_TRUE(page()->statsOf("s_1")->text().contains("1001"));
}

TEST_F(LinesList, ATapRunsTheChecksAndTheGroupButtonProbesTheGroup) {
  navigator->go("/desktop_home");
  page()->cards().front()->findChild<QToolButton*>("probeButton")->click();
  ASSERT_EQ(shell.methods(), std::vector<std::string>{"ping"});
  EXPECT_EQ(shell.calls[0].argument->get<channel::ChannelList>()->size(), 2u);

  session.setUser(test::user(3, 0, 30));
  page()->cards()[1]->findChild<LineRow*>()->tap();
  ASSERT_NE(test::openDialog(&window), nullptr);
  EXPECT_EQ(test::openDialog(&window)->title(), " current month's package has been consumed.");
  EXPECT_EQ(navigator->currentLocation(), "/desktop_home");
}

// Both home pages: the route, and where its guide starts (the phone's leaves
// out the note on anonymity).
struct HomeCase {
  const char* route;
  const char* guideStart;
};

struct HomePages : LinesList, ::testing::WithParamInterface<HomeCase> {
  QAbstractButton* quickButton() const {
    return navigator->currentPage()->findChild<QAbstractButton*>("quickConnectButton");
  }
};

TEST_P(HomePages, OfferQuickConnectOnlyWithAQuickNode) {
  navigator->go(GetParam().route);
  ASSERT_NE(quickButton(), nullptr);
  EXPECT_TRUE(quickButton()->isVisible());
  for (const std::int64_t none : {0, -1}) {
    lines.quickNodeId = none;
    lines.notify();
    EXPECT_FALSE(quickButton()->isVisible()) << none;
  }
  lines.quickNodeId = 1;
  lines.notify();
  quickButton()->click();
  EXPECT_EQ(navigator->currentLocation(), connectLocation(test::sharedNode(1, "Tokyo 1", "Asia")));
}

TEST_P(HomePages, ShowTheUserGuideUntilAcknowledged) {
  settings.site.control.risk_notify = true;
  navigator->go(GetParam().route);
  AlertDialog* guide = test::openDialog(&window);
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->title(), "User's Guide");
  EXPECT_TRUE(guide->content().startsWith(GetParam().guideStart)) << guide->content().toStdString();
  guide->tapOutside();
  ASSERT_TRUE(guide->isOpen());
  guide->button()->click();
  EXPECT_TRUE(loadIntroduceFlag());
  QCoreApplication::processEvents();
  navigator->go("/settings");
  navigator->go(GetParam().route);
  EXPECT_EQ(test::openDialog(&window), nullptr);
}

TEST_P(HomePages, NeverShowTheGuideWithoutTheSitesRiskNotice) {
  settings.site.control.risk_notify = false;
  navigator->go(GetParam().route);
  EXPECT_EQ(test::openDialog(&window), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    , HomePages,
    ::testing::Values(HomeCase{"/desktop_home", ". Using this software does not allow you"},
                      HomeCase{"/phone_home", ". The news from the internet is full of mud"}),
    [](const auto& info) { return std::string(info.param.route).substr(1); });

// A left-button drag over `widget` from `from` by `by` (in its coordinates).
void drag(QWidget* widget, QPoint from, QPoint by) {
  const auto send = [widget](QEvent::Type type, QPoint at, Qt::MouseButton button,
                             Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  for (int step = 1; step <= 4; ++step)
    send(QEvent::MouseMove, from + by * step / 4, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, from + by, Qt::LeftButton, Qt::NoButton);
}

TEST_F(LinesList, PhoneHomeHasTheLineListAndTheAccountCentreAsTabs) {
  navigator->go("/phone_home");
  auto* home = qobject_cast<PhoneHomePage*>(navigator->currentPage());
  ASSERT_NE(home, nullptr);
  ASSERT_EQ(home->tabPages().size(), 2u);
  EXPECT_NE(qobject_cast<LinesPage*>(home->tabPages()[0]), nullptr);
  EXPECT_TRUE(home->tabPages()[0]->isVisible());
  QTest::mouseClick(home->tabButton(PhoneHomePage::Me), Qt::LeftButton);
  EXPECT_EQ(home->currentTab(), PhoneHomePage::Me);
  EXPECT_TRUE(home->tabPages()[1]->isVisible());
  EXPECT_FALSE(home->tabPages()[0]->isVisible());
  EXPECT_FALSE(home->tabButton(PhoneHomePage::Lines)->isChecked());

  // A swipe across the pages turns them, and a swipe that began on a row is
  // no tap on it; a short or a mostly upright drag is no swipe.
  drag(home->tabPages()[1], {600, 300}, {400, 20});
  EXPECT_EQ(home->currentTab(), PhoneHomePage::Lines);
  auto* row = home->tabPages()[0]->findChild<LineRow*>();
  ASSERT_NE(row, nullptr);
  const QPoint onRow = row->rect().center();
  drag(row, onRow, {-100, 0});
  EXPECT_EQ(home->currentTab(), PhoneHomePage::Lines);  // less than a fifth of the width
  drag(row, onRow, {-300, -200});
  EXPECT_EQ(home->currentTab(), PhoneHomePage::Lines);  // not sideways enough
  drag(row, onRow, {-400, 10});
  EXPECT_EQ(home->currentTab(), PhoneHomePage::Me);
  EXPECT_EQ(navigator->currentLocation(), "/phone_home");
  EXPECT_EQ(test::openDialog(&window), nullptr);
}

// The phone home lets the core's events through; opened while a line is up
// it moves on to the connect page (with no line of its own) 2 s later, and
// only then: a line that comes up after the look leaves the page alone.
TEST_F(LinesList, PhoneHomeOpensTheConnectPageWhenALineIsUpAfterTwoSeconds) {
  struct Case {
    const char* name;
    bool connectedBefore;  // Started before the 2 s are over
    bool connectedAfter;   // Started after them
    const char* location;
  };
  // Connected first: nothing but the phone home has let the events through.
  for (const Case& c : {Case{"connected", true, false, "/tarnix?type=empty"},
                        Case{"idle", false, false, "/phone_home"},
                        Case{"connected later", false, true, "/phone_home"}}) {
    SCOPED_TRACE(c.name);
    navigator->go("/settings");
    navigator->push("/phone_home");
    if (c.connectedBefore) {
      status.startConnecting();
      shell.send("Started|");
      ASSERT_EQ(status.status(), TarnixStatus::Connected);
    }
    QTest::qWait(PhoneHomePage::kConnectedCheckMs + 200);
    if (c.connectedAfter) {
      status.startConnecting();
      shell.send("Started|");
      QTest::qWait(200);
    }
    EXPECT_EQ(navigator->currentLocation(), c.location);
    // Replaced, not pushed: back leads below the phone home.
    EXPECT_EQ(navigator->depth(), 2);
    status.startDisconnecting();
    shell.send("Terminal|");
  }
}

}  // namespace
}  // namespace tarnix::ui
