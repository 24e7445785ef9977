// The purchase records and the coupons against the test backend: the cards
// each list makes (amounts to the hundredth, UTC dates as local days, dates
// that do not parse), what a refusal or a failure shows, and a coupon
// redeemed in place.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimeZone>

#include "store_root.hpp"
#include "ui/store/coupons_page.hpp"
#include "ui/store/purchase_records_page.hpp"

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;

// The user starts with a time of 3, so that a record taken over from the backend, which has 30,
// can be told from the old one. StoreRoot must already have a user signed in, since the
// constructor copies it.
struct RecordsBackend : ::testing::Test, test::StoreRoot {
  RecordsBackend() {
    UserRecord user = *session.user();
    user.time = 3;
    session.setUser(user);
  }

  // A page starts loading when it is made. The spy can still be attached afterwards because
  // loadEnded comes once the event loop runs inside wait().
  template <class Page>
  Page* open() {
    auto* page = new Page(context, &window);
    QSignalSpy loaded(page, &Page::loadEnded);
    EXPECT_TRUE(loaded.wait(20'000));
    return page;
  }
  // Runs load() to its end, so the checks after it need no signal.
  template <class Page>
  void reload(Page* page) {
    test::run(page->load());
  }

  // Scripts the backend's reply for one path. The tests add "times" when the reply is meant for a
  // single request and leave it out when it should stay.
  void answer(const std::string& path, nlohmann::json ask) {
    ask["path"] = path;
    backend.control("/answer", ask);
  }
};

// The local day of a UTC time, as the cards write it.
QString localDay(int y, int m, int d, int h, int min) {
  // Worked out in the machine's own time zone, so the tests hold in any zone. 23:30 UTC on 2
  // January is "2026-1-3" one hour east of UTC and "2026-1-2" in UTC; month and day have no
  // leading zero.
  const QDate day = QDateTime(QDate(y, m, d), QTime(h, min), Qt::UTC).toLocalTime().date();
  return QStringLiteral("%1-%2-%3").arg(day.year()).arg(day.month()).arg(day.day());
}

TEST_F(RecordsBackend, PurchaseCardsShowTheAmountPaidAndTheLocalDay) {
  auto* page = open<PurchaseRecordsPage>();
  EXPECT_EQ(overlay->kind(), Overlay::Kind::None);
  const QList<QStringList> cards = page->cardTexts();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0], (QStringList{"buy: VIP Month", "Price: 19.99Dollar",
                                   localDay(2026, 1, 2, 23, 30), "Order number: 100011"}));
  // "last spring" does not parse as a date and is shown as it came. The price keeps both decimals,
  // where a coupon's amount below reads 10.5.
  EXPECT_EQ(cards[1], (QStringList{"buy: Dedicated JP", "Price: 199.90Dollar", "last spring",
                                   "Order number: 100012"}));

  // A refresh with an empty list or a refusal keeps the cards.
  answer("/api_v2/order_list", {{"code", 0}, {"data", nlohmann::json::array()}, {"times", 1}});
  reload(page);
  EXPECT_EQ(page->cardTexts().size(), 2);
  // A refusal is an answer with a nonzero code, and the message names that code. The 500 further
  // down is a failed call and gives the general text instead.
  answer("/api_v2/order_list", {{"code", 1006}, {"msg", "no"}, {"times", 1}});
  reload(page);
  EXPECT_EQ(page->cardTexts().size(), 2);
  EXPECT_EQ(overlay->text(), "Error Code :1006");
  EXPECT_TRUE(overlay->closesOnTap());
  backend.control("/fault", {{"path", "/api_v2/order_list"}, {"status", 500}, {"times", 1}});
  reload(page);
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
  EXPECT_EQ(overlay->text(), "Inner Error");
}

TEST_F(RecordsBackend, AFirstEmptyListSaysSo) {
  // No cards were loaded before, so there is nothing to keep and the empty text appears. The
  // coupons come as an empty object instead of an array, which must count as empty too.
  answer("/api_v2/order_list", {{"code", 0}, {"data", nlohmann::json::array()}});
  answer("/api_v2/coupons_list", {{"code", 0}, {"data", nlohmann::json::object()}});
  EXPECT_TRUE(open<PurchaseRecordsPage>()->cardTexts().isEmpty());
  EXPECT_TRUE(open<CouponsPage>()->cardTexts().isEmpty());
  EXPECT_FALSE(window.findChildren<QLabel*>("emptyText").isEmpty());
}

TEST_F(RecordsBackend, CouponCardsShowTheirBenefitAndState) {
  auto* page = open<CouponsPage>();
  const QList<QStringList> cards = page->cardTexts();
  ASSERT_EQ(cards.size(), 4);
  // The open coupons first.
  EXPECT_EQ(cards[0], (QStringList{"Welcome", " (Pending)", "7day's VIP", "Traffic Flow:1G",
                                   "expiry date:" + localDay(2026, 12, 31, 23, 30)}));
  // A money coupon shows its amount in place of the VIP days and the traffic, and this one has no
  // expiry line.
  EXPECT_EQ(cards[1], (QStringList{"Cash back", " (Pending)", " 10.5", "Dollar"}));
  // This expiry is compared as fixed text, without localDay(), so it must not move with the time
  // zone.
  EXPECT_EQ(cards[2], (QStringList{"Spent", " (Used)", "7day's VIP", "Traffic Flow:500M",
                                   "expiry date:2026-6-30"}));
  EXPECT_EQ(cards[3], (QStringList{"Old", " (invalid)", "3day's VIP", "Traffic Flow:500M",
                                   "expiry date:2025-6-30"}));
  // The link is there for the coupons that can still be redeemed; 42 is not open and has none.
  EXPECT_NE(page->convertLink(41), nullptr);
  EXPECT_NE(page->convertLink(43), nullptr);
  EXPECT_EQ(page->convertLink(42), nullptr);

  // A capital "OPEN" reads as open but is not moved; odd values as they come.
  answer("/api_v2/coupons_list", {{"code", 0},
                                  {"data",
                                   {{{"id", 1},
                                     {"name", "A"},
                                     {"flow", 0},
                                     {"money", 1},
                                     {"status", "over"},
                                     {"time", 9},
                                     {"validity", ""}},
                                    {{"id", 2},
                                     {"name", "B"},
                                     {"flow", 0},
                                     {"money", 0},
                                     {"status", "OPEN"},
                                     {"time", 0},
                                     {"validity", ""}},
                                    {{"id", 3},
                                     {"name", "C"},
                                     {"flow", 0},
                                     {"money", 0},
                                     {"status", "frozen"},
                                     {"time", 0},
                                     {"validity", ""}}}}});
  reload(page);
  // Coupon 1 has money, so its 9 days are not shown, and 1 hundredth reads 0.01. Zero days and an
  // empty validity leave out their lines, while zero traffic is written as 0M. The unknown status
  // "frozen" appears as it is.
  EXPECT_EQ(page->cardTexts(), (QList<QStringList>{{"A", " (invalid)", " 0.01", "Dollar"},
                                                   {"B", " (Pending)", "Traffic Flow:0M"},
                                                   {"C", " (frozen)", "Traffic Flow:0M"}}));
  // The link goes by the same reading as the label, so "OPEN" has one as well.
  EXPECT_NE(page->convertLink(2), nullptr);
}

TEST_F(RecordsBackend, ARedeemedCouponIsMarkedUsedInPlace) {
  auto* page = open<CouponsPage>();
  // Forgets the requests made while the page opened. The single request counted below then also
  // shows that redeeming does not load the list again.
  backend.control("/clear", nlohmann::json::object());
  QSignalSpy redeemed(page, &CouponsPage::redeemEnded);
  page->convertLink(41)->click();
  ASSERT_TRUE(redeemed.wait(20'000));
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay->text(), "Convert Success");
  // Still the first card although it is no longer open: the coupon is marked where it stands and
  // the list is not sorted again.
  EXPECT_EQ(page->cardTexts()[0][1], " (Used)");
  EXPECT_EQ(page->convertLink(41), nullptr);
  // The backend's user record is now the session's.
  ASSERT_TRUE(session.user());
  // The fixture set 3, so 30 can only come from the backend's answer.
  EXPECT_EQ(session.user()->time, 30);
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api_v2/coupons");
  EXPECT_EQ(requests[0]["body"]["id"], 41);
  EXPECT_EQ(requests[0]["body"]["uid"], 10001);

  const struct {
    const char* name;
    nlohmann::json ask;
    const char* message;
  } failures[] = {
      {"no longer valid", {{"code", 1026}, {"msg", "gone"}}, "invalid"},
      {"refused", {{"code", 1006}, {"msg", "no"}}, "Error Code :1006"},
      {"server failure", nullptr, "Inner Error"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // A null entry stands for a failed call, made with a 500; the others are answers with a code.
    if (f.ask.is_null()) {
      backend.control("/fault", {{"path", "/api_v2/coupons"}, {"status", 500}, {"times", 1}});
    } else {
      nlohmann::json ask = f.ask;
      // One use each, so that a case does not meet the reply scripted for the one before.
      ask["times"] = 1;
      answer("/api_v2/coupons", ask);
    }
    // Called directly instead of through the link, so that the run lasts until the task has ended.
    test::run(page->redeem(43));
    EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
    EXPECT_EQ(overlay->text(), f.message);
    EXPECT_TRUE(overlay->closesOnTap());
    // A failure leaves the coupon open, which is also why 43 can serve all three cases.
    EXPECT_NE(page->convertLink(43), nullptr);
  }
}

}  // namespace
}  // namespace tarnix::ui
