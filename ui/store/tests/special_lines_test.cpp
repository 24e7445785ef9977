// The dedicated-line page against the test backend: what each card shows and
// when it offers a renewal, the remark dialog with its field and the answers
// of the rename, and a renewal paid and followed by a new line list.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "store_root.hpp"
#include "ui/i18n/country_table.hpp"
#include "ui/store/special_lines_page.hpp"

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;
using test::openDialog;

// The two lines sit on either side of each limit: 30 and 31 days for the renewal, 1'024'000 and
// one kilobyte less for "1G" and "999M". The second also has an empty name and an unknown country.
struct SpecialLinesBackend : ::testing::Test, test::StoreRoot {
  SpecialLinesBackend() {
    SpecialLine near = test::specialLine(7, 30);
    near.node_name = "my line";
    near.bandwidth = 1'024'000;
    SpecialLine far = test::specialLine(8, 31);
    far.node_name = "";
    far.country = "zz";
    far.bandwidth = 1'023'999;
    NodeList list;
    list.special_node = {near, far};
    // Applied before the page is made, so the constructor's own rebuild() has to show the lines.
    lines.applyNodeList(list);
    page = new SpecialLinesPage(context, &window);
    page->resize(900, 600);
    page->show();
  }

  // The open remark dialog's field, typed into as the user types.
  QLineEdit* remarkField() const { return window.findChild<QLineEdit*>("remarkField"); }
  // An empty remark ends inside click(), before any wait could see the signal, so the count is
  // looked at first. A remark that is sent ends later, in the event loop.
  void submitRemark() {
    QSignalSpy ended(page, &SpecialLinesPage::remarkEnded);
    openDialog(&window)->findChild<QPushButton*>("remarkOk")->click();
    ASSERT_TRUE(ended.count() > 0 || ended.wait(20'000));
  }

  SpecialLinesPage* page = nullptr;
};

TEST_F(SpecialLinesBackend, EachCardShowsItsLineAndOffersRenewalFromThirtyDays) {
  const std::array<std::string, 1> english{"en"};
  const QString us = QString::fromUtf8(countryDisplayName("us", english));
  // The empty name still makes a label, so the texts keep their places on the card.
  EXPECT_EQ(
      page->cardTexts(),
      (QList<QStringList>{{"my line", "  Static 7", ".Proxy IP location: " + us + "[203.0.113.7]",
                           ".Bandwidth: 1G", "The line still has 30 days to expire"},
                          {"", "  Static 8", ".Proxy IP location: Unknown[203.0.113.7]",
                           ".Bandwidth: 999M", "The line still has 31 days to expire"}}));
  EXPECT_TRUE(page->tapRenewal(7));
  ASSERT_NE(openDialog(&window), nullptr);
  // Closes the dialog without its OK button, so no renewal is started.
  openDialog(&window)->accept();
  EXPECT_FALSE(page->tapRenewal(8));

  // An empty list must replace the cards through the store's signal; nothing calls the page here.
  lines.applyNodeList(NodeList{});
  EXPECT_TRUE(page->cardTexts().isEmpty());
  EXPECT_FALSE(window.findChildren<QLabel*>("emptyText").isEmpty());
}

TEST_F(SpecialLinesBackend, TheRemarkIsSentAsTypedAndShownOnceTheServerTookIt) {
  ASSERT_TRUE(page->tapRemark(7));
  ASSERT_NE(remarkField(), nullptr);
  EXPECT_EQ(remarkField()->text(), "");
  submitRemark();
  EXPECT_EQ(overlay->text(), "Input Null");
  ASSERT_NE(openDialog(&window), nullptr);  // stays open
  // The page itself stops an empty remark, so no request goes out.
  EXPECT_TRUE(backend.requestsOf("/api_v2/update_special_name").empty());

  QTest::keyClicks(remarkField(), " Tokyo home 12");  // 14 typed, 12 taken
  EXPECT_EQ(remarkField()->text(), " Tokyo home ");
  // The refusal closes the dialog and leaves the stored name alone, unlike the empty remark above,
  // which keeps the dialog open.
  backend.control(
      "/answer",
      {{"path", "/api_v2/update_special_name"}, {"code", 1006}, {"msg", "no"}, {"times", 1}});
  submitRemark();
  EXPECT_EQ(overlay->text(), "Inner Error");
  EXPECT_EQ(openDialog(&window), nullptr);
  EXPECT_EQ(lines.specialLines[0].node_name, "my line");

  // The next dialog keeps what was typed last, for any line.
  ASSERT_TRUE(page->tapRemark(8));
  EXPECT_EQ(remarkField()->text(), " Tokyo home ");
  submitRemark();
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay->text(), "Submit Success");
  EXPECT_EQ(openDialog(&window), nullptr);
  EXPECT_EQ(lines.specialLines[1].node_name, " Tokyo home ");
  EXPECT_EQ(page->cardTexts()[1][0], " Tokyo home ");
  const auto renames = backend.requestsOf("/api_v2/update_special_name");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1]["body"]["special_id"], 8);
  EXPECT_EQ(renames[1]["body"]["node_name"], " Tokyo home ");

  // Here the call itself fails, where the earlier case was an answer with a code; the user sees
  // the same text.
  backend.control("/fault", {{"path", "/api_v2/update_special_name"}, {"status", 500}});
  ASSERT_TRUE(page->tapRemark(7));
  submitRemark();
  EXPECT_EQ(overlay->text(), "Inner Error");
  EXPECT_EQ(lines.specialLines[0].node_name, "my line");
}

TEST_F(SpecialLinesBackend, APaidRenewalLoadsTheLinesAgain) {
  ASSERT_TRUE(page->tapRenewal(7));
  AlertDialog* dialog = openDialog(&window);
  ASSERT_NE(dialog, nullptr);
  auto* minus = dialog->findChild<QPushButton*>("monthsMinus");
  // Six presses are enough to reach one month from the starting value. The button is disabled
  // there, and click() on a disabled button does nothing, so extra presses do no harm.
  for (int i = 0; i < 6; ++i)
    minus->click();
  EXPECT_EQ(page->chosenMonths(), 1);
  EXPECT_FALSE(minus->isEnabled());
  dialog->findChild<QPushButton*>("durationOk")->click();
  // The renewal runs without anyone awaiting it. The pending order is the sign that the backend
  // has answered and that the request can be checked.
  ASSERT_TRUE(test::waitUntil([&] { return !watcher.pending().empty(); }));
  const auto renewals = backend.requestsOf("/api_v2/speical_node_renew");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["body"]["node_id"], 7);
  EXPECT_EQ(renewals[0]["body"]["month"], 1);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(overlay->text(), "Querying order");

  // The order has to be marked paid before the clock moves, since the watcher asks for the first
  // time after five seconds.
  backend.control("/order", {{"oid", watcher.pending().front().oid}, {"status", "successed"}});
  orderClock.advance(5s);
  // The clock is manual but the backend is not, so the status answer and the reload it sets off
  // have to be waited for.
  ASSERT_TRUE(test::waitUntil(
      [&] { return !backend.requestsOf("/api_v2/node_list_chain_style").empty(); }));
  EXPECT_EQ(watcher.paidCount(), 1);
  EXPECT_EQ(overlay->text(), "Pay Success!");
}

}  // namespace
}  // namespace tarnix::ui
