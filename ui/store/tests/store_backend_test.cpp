// The store page and the purchase flows against the test backend: the
// catalogue fetched once per run, each payment answer with the page it opens
// (or refuses to open), the months dialog, the e-mail gate, and an order
// followed until the backend reports it paid.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>

#include "store_root.hpp"
#include "ui/store/checkout.hpp"
#include "ui/store/market_page.hpp"

// The test backend is reached over https: the page opened for an order is built from its address
// and must have that scheme.
void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using namespace std::chrono_literals;
using test::openDialog;

// A checkout answer carries its payment link in "param" as base64, so a case that means to offer a
// link wraps it here. Base64 output is plain ASCII, which is why the Latin-1 conversion loses
// nothing.
QString base64Of(const std::string& text) {
  return QString::fromLatin1(QByteArray::fromStdString(text).toBase64());
}

// GoogleTest builds this fixture anew for each test, so the backend's request log, the watched
// orders, the opened pages and the held catalogue never carry over from one test to the next.
struct StoreBackend : ::testing::Test, test::StoreRoot {
  // Returns without waiting, so a first page may still be fetching the catalogue when the caller
  // gets it.
  MarketPage* openStore() {
    auto* page = new MarketPage(context, &window);
    page->resize(900, 700);
    page->show();
    return page;
  }
  // Waits for the load only when no catalogue is held yet, since a page that finds one has nothing
  // to fetch. The spy is attached after the page is shown, which relies on loadEnded coming later,
  // from the event loop. A refused fetch ends the load too, so the caller must check for itself
  // whether a catalogue arrived.
  MarketPage* openLoadedStore() {
    MarketPage* page = openStore();
    QSignalSpy loaded(page, &MarketPage::loadEnded);
    if (!context.settings.marketCatalog) {
      EXPECT_TRUE(loaded.wait(20'000));
    }
    return page;
  }

  // Kind alone is not enough: the purchase's own "Loading..." is of the same kind, and only the
  // text tells the two apart.
  bool showsQueryingOrder() const {
    return overlay->kind() == Overlay::Kind::Loading && overlay->text() == "Querying order";
  }
  // Waits until the purchase's "Loading..." has given way to what follows.
  bool purchaseEnded() {
    // An overlay that shows nothing also satisfies this, so it is only meaningful after a click
    // that has already put "Loading..." up. Otherwise it returns true at once, before the purchase
    // has done anything.
    return test::waitUntil([this] {
      return !(overlay->kind() == Overlay::Kind::Loading && overlay->text() == "Loading...");
    });
  }
};

TEST_F(StoreBackend, TheCatalogueIsFetchedOncePerRunAndShownInItsSections) {
  MarketPage* page = openLoadedStore();
  ASSERT_TRUE(context.settings.marketCatalog);
  EXPECT_EQ(page->centredText(), "");
  // Month, quarter and year; the 45-day package has no card.
  ASSERT_NE(page->vipTabs(), nullptr);
  EXPECT_EQ(page->vipTabs()->count(), 3);
  EXPECT_EQ(page->cards("vipCard").size(), 3);
  EXPECT_EQ(page->cards("trafficCard").size(), 2);
  EXPECT_EQ(page->cards("specialCard").size(), 1);
  QStringList prices;
  for (const char* kind : {"vipCard", "trafficCard", "specialCard"}) {
    for (QPushButton* card : page->cards(kind))
      prices << card->findChild<QLabel*>("price")->text();
  }
  // Prices are in the order of the kinds above. The VIP cards use the short form, which keeps one
  // decimal for a round amount ("199.0"), while the other cards always keep two ("199.90").
  EXPECT_EQ(prices, (QStringList{" ¥9.99Dollar", " ¥29.9Dollar", " ¥199.0Dollar", "¥2.99Dollar",
                                 "¥199.90Dollar", "¥29.99Dollar"}));
  // The quarter tab jumps past the one month card.
  page->vipTabs()->setCurrentIndex(1);
  // One card takes 200 pixels of the row. A scroll bar cannot pass its maximum, so when the row
  // nearly fits the page the jump ends there instead.
  EXPECT_EQ(page->vipRow()->horizontalScrollBar()->value(),
            std::min(200, page->vipRow()->horizontalScrollBar()->maximum()));

  // The catalogue is held in the context's settings and outlives the page. The second page
  // therefore has its cards without a load to wait for, and the request count stays at one.
  delete page;
  page = openStore();
  QApplication::processEvents();
  EXPECT_EQ(page->cards("vipCard").size(), 3);
  EXPECT_EQ(backend.requestsOf("/api_v2/package_list").size(), 1u);

  // Refresh replaces it; a refused refresh keeps it and says nothing.
  backend.control("/answer", {{"path", "/api_v2/package_list"},
                              {"code", 0},
                              {"data",
                               {{"vip_info", nlohmann::json::array()},
                                {"flow_info", nlohmann::json::array()},
                                {"special_info", nlohmann::json::array()}}},
                              {"times", 1}});
  // The empty answer was set for one request only, and this refresh uses it up. With all three
  // lists empty, the page shows its centred text in place of cards.
  test::run(page->refresh());
  EXPECT_EQ(page->centredText(),
            "No information available, please contact customer service for assistance.");
  backend.control("/answer", {{"path", "/api_v2/package_list"}, {"code", 1006}, {"msg", "no"}});
  test::run(page->refresh());
  EXPECT_EQ(overlay->kind(), Overlay::Kind::None);
  // The catalogue that was kept is the empty one from the refresh before, hence no cards here.
  EXPECT_EQ(page->cards("vipCard").size(), 0);
}

// Unlike a refused refresh, a refused first fetch has no earlier catalogue to fall back on, so the
// error is shown. The refusal must be set before the page opens, because opening it starts the
// fetch.
TEST_F(StoreBackend, ARefusedFirstFetchShowsItsCodeAndKeepsLoading) {
  backend.control("/answer", {{"path", "/api_v2/package_list"}, {"code", 1006}, {"msg", "no"}});
  MarketPage* page = openLoadedStore();
  EXPECT_EQ(page->centredText(), "Loading...");
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
  EXPECT_EQ(overlay->text(), "Error Code:1006");
}

// A page opens only when "param" decodes to an https address with a host. The apple case carries a
// link that would pass and is turned down for its platform alone. "Stripe" with a capital counts
// as another platform and still opens.
TEST_F(StoreBackend, EachPaymentAnswerOpensItsPageOrEndsInAnError) {
  const std::string payPage = backend.url() + "/pay/x";
  // A non-zero code decides a case first, then given data. With code 0 and null data nothing is
  // set up, and the backend makes the order itself.
  const struct {
    const char* name;
    nlohmann::json data;  // null: the backend's own answer
    std::int64_t code;
    bool opens;
    const char* message;  // the overlay after the purchase
  } cases[] = {
      {"stripe", nullptr, 0, true, "Querying order"},
      {"another platform with a referer",
       {{"param", base64Of(payPage).toStdString()},
        {"oid", "o-ref"},
        {"platform", "Stripe"},
        {"referer", "https://127.0.0.1/"}},
       0,
       true,
       "Querying order"},
      {"apple",
       {{"param", base64Of(payPage).toStdString()}, {"oid", "o-apple"}, {"platform", "apple"}},
       0,
       false,
       "Inner Error"},
      {"http link",
       {{"param", base64Of("http://127.0.0.1/pay").toStdString()},
        {"oid", "o-http"},
        {"platform", "stripe"}},
       0,
       false,
       "Inner Error"},
      {"file link",
       {{"param", base64Of("file:///etc/passwd").toStdString()},
        {"oid", "o-file"},
        {"platform", "stripe"}},
       0,
       false,
       "Inner Error"},
      {"no host",
       {{"param", base64Of("https:///pay").toStdString()},
        {"oid", "o-nohost"},
        {"platform", "other"}},
       0,
       false,
       "Inner Error"},
      {"plain link, not base64",
       {{"param", payPage}, {"oid", "o-plain"}, {"platform", "stripe"}},
       0,
       false,
       "Inner Error"},
      {"refused", nullptr, 1006, false, "Error Code:1006"},
  };
  MarketPage* page = openLoadedStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each prepared answer serves one request, so it is spent by its own case and cannot leak into
    // the next one.
    if (c.code != 0) {
      backend.control(
          "/answer", {{"path", "/api_v2/checkout"}, {"code", c.code}, {"msg", "no"}, {"times", 1}});
    } else if (!c.data.is_null()) {
      backend.control("/answer",
                      {{"path", "/api_v2/checkout"}, {"code", 0}, {"data", c.data}, {"times", 1}});
    }
    // Walks a copy, because removing an order changes the list that pending() gives. An order left
    // from an earlier case would spoil the count of one expected below.
    for (const PendingOrder& order : std::vector<PendingOrder>(watcher.pending()))
      watcher.removeWatchedOrder(order.oid);
    opened.clear();
    page->cards("vipCard").front()->click();
    ASSERT_TRUE(purchaseEnded());
    EXPECT_EQ(overlay->text(), c.message);
    // The page and the watched order go together: a purchase that opens nothing must leave no
    // order to be followed.
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(watcher.pending().size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(opened.front().scheme(), "https");
      EXPECT_EQ(watcher.pending().front().uid, 10001);
    }
  }
  // The backend's own answer: a new order each time, its own page.
  const auto checkouts = backend.requestsOf("/api_v2/checkout");
  // The first request belongs to the "stripe" case, but the goods sent do not depend on the
  // answer, so any of them would do.
  ASSERT_FALSE(checkouts.empty());
  // The price travels in hundredths: 999 here is the 9.99 on the card. Goods bought without the
  // months dialog have a count of 1.
  EXPECT_EQ(checkouts.front()["body"]["goods_info"],
            nlohmann::json::parse(R"({"gid": 11, "price": 999, "name": "VIP Month", "count": 1,
                                      "tag": "hot"})"));
  EXPECT_EQ(checkouts.front()["body"]["platform"], "stripe");
}

// The watcher runs on the manual clock, so no order is asked about until the test advances it.
// Each step of 5 s makes one pass due.
TEST_F(StoreBackend, AnOrderIsFollowedUntilTheBackendSaysItIsPaid) {
  MarketPage* page = openLoadedStore();
  page->cards("trafficCard").front()->click();
  ASSERT_TRUE(purchaseEnded());
  ASSERT_TRUE(showsQueryingOrder());
  ASSERT_EQ(opened.size(), 1u);
  // The backend makes up the order's id, so the test learns it from the watcher and then finds the
  // same id in the opened page's address.
  const std::string oid = watcher.pending().front().oid;
  EXPECT_EQ(opened.front().toString().toStdString(), backend.url() + "/pay/" + oid);

  // Pending at the first ask: the page keeps "Querying order".
  orderClock.advance(5s);
  // The pass has ended when the next one is due.
  ASSERT_TRUE(test::waitUntil([&] { return orderClock.activeTimers() == 1; }));
  EXPECT_EQ(backend.requestsOf("/api_v2/order_info").size(), 1u);
  EXPECT_TRUE(showsQueryingOrder());
  EXPECT_TRUE(watcher.isPending(oid));

  // The new status must be in place before the clock moves, or the second pass would find the
  // order still pending. The word is the backend's own spelling and has to be sent exactly so.
  backend.control("/order", {{"oid", oid}, {"status", "successed"}});
  orderClock.advance(5s);
  ASSERT_TRUE(test::waitUntil([&] { return !watcher.isPending(oid); }));
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay->text(), "Pay Success!");
  // A payment is reported two ways: through the callback given to the watcher at construction, and
  // through the listener of the page that made the purchase. Both must see it exactly once.
  EXPECT_EQ(paidCalls, 1);
  EXPECT_EQ(page->listener()->seenPaidCount(), 1);
  EXPECT_EQ(backend.requestsOf("/api_v2/order_info").back()["body"]["oid"], oid);
}

TEST_F(StoreBackend, TheMonthsDialogBuysTheMonthsItShows) {
  MarketPage* page = openLoadedStore();
  page->cards("specialCard").front()->click();
  AlertDialog* dialog = openDialog(&window);
  ASSERT_NE(dialog, nullptr);
  auto* plus = dialog->findChild<QPushButton*>("monthsPlus");
  auto* minus = dialog->findChild<QPushButton*>("monthsMinus");
  auto* value = dialog->findChild<QLabel*>("monthsValue");
  // The dialog starts at 6 months, so ten clicks would reach 16. It stops at 12, as a disabled
  // button ignores click().
  for (int i = 0; i < 10; ++i)
    plus->click();
  EXPECT_EQ(value->text(), "12");
  EXPECT_FALSE(plus->isEnabled());
  // Twelve clicks down from 12 would reach 0, but the lowest choice is 3. Seven clicks up from
  // there then give 10.
  for (int i = 0; i < 12; ++i)
    minus->click();
  EXPECT_EQ(value->text(), "3");
  EXPECT_FALSE(minus->isEnabled());
  for (int i = 0; i < 7; ++i)
    plus->click();
  EXPECT_EQ(page->chosenMonths(), 10);
  dialog->button()->click();  // "Cancle"
  QApplication::processEvents();
  EXPECT_EQ(openDialog(&window), nullptr);
  EXPECT_TRUE(backend.requestsOf("/api_v2/checkout").empty());

  page->cards("specialCard").front()->click();
  dialog = openDialog(&window);
  ASSERT_NE(dialog, nullptr);
  // A reopened dialog starts from 6 again, not from the 10 that was chosen and abandoned.
  EXPECT_EQ(dialog->findChild<QLabel*>("monthsValue")->text(), "6");
  EXPECT_EQ(page->chosenMonths(), 6);
  dialog->findChild<QPushButton*>("durationOk")->click();
  ASSERT_TRUE(purchaseEnded());
  const auto checkouts = backend.requestsOf("/api_v2/checkout");
  ASSERT_EQ(checkouts.size(), 1u);
  // The months go out as the count and the price stays that of one month: 6 and 2999, not a total
  // of 17994. Multiplying is left to the backend.
  EXPECT_EQ(checkouts.front()["body"]["goods_info"]["count"], 6);
  EXPECT_EQ(checkouts.front()["body"]["goods_info"]["price"], 2999);
}

// Renewals do not need the store page: a plain widget with a listener is enough. The last
// arguments are the user, the months and then the line, so 2 is the months and 7 the line. The
// call returns once the payment page is open, with the order still being followed.
TEST_F(StoreBackend, ARenewalAsksForTheLineAndMonthsAndOpensItsPage) {
  auto* page = new QWidget(&window);
  auto* listener = new OrderWatchListener(page, context);
  test::run(startRenewal(listener, context, 10001, 2, 7));
  // The path is spelled as the backend has it.
  const auto renewals = backend.requestsOf("/api_v2/speical_node_renew");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals.front()["body"]["node_id"], 7);
  EXPECT_EQ(renewals.front()["body"]["month"], 2);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(showsQueryingOrder());
  // The listener was given only the context, so it must have found the watcher there.
  EXPECT_EQ(listener->watcher(), &watcher);
}

TEST_F(StoreBackend, WithoutAnEmailTheGateAsksUntilIgnored) {
  // A changed copy is put back, so the other fields of the signed-in user stay as the root set
  // them.
  UserRecord user = *session.user();
  user.email.clear();
  session.setUser(user);
  MarketPage* page = openLoadedStore();
  // Tapping outside only closes the dialog and does not count as ignoring it, so the second round
  // must be asked again.
  for (int round = 0; round < 2; ++round) {
    page->cards("vipCard").front()->click();
    AlertDialog* dialog = openDialog(&window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), " Notify");
    dialog->tapOutside();
    QApplication::processEvents();
  }
  page->cards("vipCard").front()->click();
  // Ignoring ends the question but does not continue the purchase that raised it. No checkout is
  // sent until the card is clicked once more.
  openDialog(&window)->findChild<QPushButton*>("ignoreButton")->click();
  QApplication::processEvents();
  EXPECT_EQ(openDialog(&window), nullptr);
  EXPECT_TRUE(backend.requestsOf("/api_v2/checkout").empty());
  page->cards("vipCard").front()->click();
  ASSERT_TRUE(purchaseEnded());
  EXPECT_EQ(backend.requestsOf("/api_v2/checkout").size(), 1u);
}

TEST_F(StoreBackend, TrafficIsSoldOnlyWithVipDays) {
  UserRecord user = *session.user();
  // The root signs in a user with 30 days, which is why the other tests can buy traffic without
  // meeting this dialog.
  user.time = 0;
  session.setUser(user);
  MarketPage* page = openLoadedStore();
  page->cards("trafficCard").front()->click();
  AlertDialog* dialog = openDialog(&window);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->content().startsWith(" The flow package is only available"));
  dialog->button()->click();
  QApplication::processEvents();
  EXPECT_TRUE(backend.requestsOf("/api_v2/checkout").empty());
}

}  // namespace
}  // namespace tarnix::ui
