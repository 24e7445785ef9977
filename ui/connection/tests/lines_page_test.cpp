// The line list as the user sees it: its cards in order, the rows' texts and
// colours, and a delay that redraws only its own statistics line.
#include "ui/connection/lines_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "connection_fixture.hpp"
#include "ui/connection/line_gates.hpp"
#include "ui/connection/line_widgets.hpp"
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

TEST_F(LinesList, HomeOffersQuickConnectOnlyWithAQuickNode) {
  navigator->go("/desktop_home");
  auto* home = qobject_cast<DesktopHomePage*>(navigator->currentPage());
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(home->quickConnectButton()->isVisible());
  lines.quickNodeId = 0;
  lines.notify();
  EXPECT_FALSE(home->quickConnectButton()->isVisible());
  lines.quickNodeId = 1;
  lines.notify();
  home->quickConnectButton()->click();
  EXPECT_EQ(navigator->currentLocation(), connectLocation(test::sharedNode(1, "Tokyo 1", "Asia")));
}

TEST_F(LinesList, UserGuideShowsUntilAcknowledged) {
  settings.site.control.risk_notify = true;
  navigator->go("/desktop_home");
  AlertDialog* guide = test::openDialog(&window);
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->title(), "User's Guide");
  EXPECT_TRUE(guide->content().startsWith(". Using this software does not allow you"));
  guide->tapOutside();
  ASSERT_TRUE(guide->isOpen());
  guide->button()->click();
  EXPECT_TRUE(loadIntroduceFlag());
  QCoreApplication::processEvents();
  navigator->go("/settings");
  navigator->go("/desktop_home");
  EXPECT_EQ(test::openDialog(&window), nullptr);
}

}  // namespace
}  // namespace tarnix::ui
