// The store's screens as the user meets them, for looking at: the store with
// its VIP tabs, the months dialog, an order being followed and its payment
// noticed, the purchase records, the coupons and the dedicated lines with the
// remark dialog, and the invitation, about and agreement pages, against the
// test backend. With
// TARNIX_UI_SCREENSHOTS set to a folder the test saves each screen there (run it under xvfb-run
// with QT_QPA_PLATFORM=xcb, LANG for the language and QT_SCALE_FACTOR for a scale).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>

#include "backend_peer.hpp"
#include "screen_capture.hpp"
#include "store_root.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/market_page.hpp"
#include "ui/store/order_watcher.hpp"
#include "ui/store/special_lines_page.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using test::closeAlertDialogs;
using test::saveScreen;

// The screens are one walk through a single running app, so the order matters: later steps use the
// user, the overlay and the backend state that earlier ones left.
TEST(Screens, TheStoreAndInformationScreensRender) {
  tarnix::test::TempDir dir("tnx-store-screens");
  // Set before the app starts, so that the run keeps its preferences in the temporary folder and
  // not in those of whoever runs it.
  Preferences::use_file((dir.path() / "prefs.ini").string());
  AppGlobals::get() = AppGlobals{};
  test::BackendPeer backend;
  channel::Messenger messenger;
  test::refuseBridgeCalls(messenger);
  std::vector<QUrl> opened;
  // The function holds a reference to a local variable, which is why it is taken out again at the
  // end of the test.
  platformRequests().openUrl = [&opened](const QUrl& url) { opened.push_back(url); };
  QMainWindow window;
  UiApp* app = test::startShownUiApp(window, messenger);
  ASSERT_NE(app, nullptr);
  // Must come before the store is opened, because opening it fetches the catalogue from this host.
  AppGlobals::get().currentApiHost = backend.url();
  PageContext& context = app->context();
  // A minute is long enough for a message to stay up until its screen is saved.
  context.overlay->setMessageDuration(std::chrono::milliseconds(60'000));
  UserRecord user;
  user.uid = 10001;
  user.email = "lin@example.org";
  user.role = 2;
  user.time = 12;
  context.session.setUser(user);

  app->navigator().go("/market");
  auto* market = app->navigator().currentPage()->findChild<MarketPage*>();
  ASSERT_NE(market, nullptr);
  // Waits on the catalogue itself, which works whether the load ended before or after this line; a
  // signal from the page could already have passed.
  ASSERT_TRUE(test::waitUntil([&] { return context.settings.marketCatalog.has_value(); }));
  // A dialog still open at this point would cover the store in the picture.
  closeAlertDialogs(window);
  saveScreen(window, "store");
  // The tabs are month, quarter and year, so index 2 is the year.
  market->vipTabs()->setCurrentIndex(2);
  saveScreen(window, "store-year-tab");

  market->cards("specialCard").front()->click();
  auto* plus = window.findChild<QPushButton*>("monthsPlus");
  ASSERT_NE(plus, nullptr);
  // Moves the dialog from its initial 6 months to 7.
  plus->click();
  saveScreen(window, "duration-dialog");
  window.findChild<QPushButton*>("durationOk")->click();
  // The order is added once the checkout has been answered, and by then its payment page has been
  // asked for too.
  ASSERT_TRUE(test::waitUntil([&] { return !context.orders->pending().empty(); }));
  ASSERT_EQ(opened.size(), 1u);
  saveScreen(window, "querying-order");

  // The watcher asks on the real clock: 5 s after the order came.
  backend.control("/order",
                  {{"oid", context.orders->pending().front().oid}, {"status", "successed"}});
  // The longer limit is needed because passes are 5 s apart in real time, and one that began
  // before the status changed leaves the payment to the next.
  ASSERT_TRUE(test::waitUntil([&] { return context.orders->paidCount() == 1; }, 30'000));
  saveScreen(window, "pay-success");
  // The success message would otherwise stay for its full minute, and the loop below waits for an
  // empty overlay before it saves a screen.
  context.overlay->close();

  const struct {
    const char* location;
    const char* screen;
  } lists[] = {{"/profit_record_page", "purchase-records"}, {"/coupon_page", "coupons"}};
  for (const auto& list : lists) {
    // Counted before the page opens. The overlay is already empty at that moment, so only a new
    // request shows that the page has begun to load, and only then does an empty overlay mean that
    // it has finished.
    const std::size_t before = backend.requests().size();
    app->navigator().go(list.location);
    ASSERT_TRUE(test::waitUntil([&] {
      return backend.requests().size() > before && context.overlay->kind() == Overlay::Kind::None;
    }));
    saveScreen(window, list.screen);
  }

  SpecialLine tokyo;
  tokyo.id = 7;
  tokyo.package_name = "Dedicated JP";
  tokyo.country = "jp";
  tokyo.addr = "203.0.113.7";
  tokyo.bandwidth = 1'024'000;
  tokyo.remain = 12;
  tokyo.node_name = "Tokyo home";
  SpecialLine frankfurt = tokyo;
  frankfurt.id = 8;
  frankfurt.package_name = "Dedicated DE";
  frankfurt.country = "de";
  frankfurt.addr = "203.0.113.8";
  frankfurt.bandwidth = 512'000;
  frankfurt.remain = 75;
  // This is the line whose remark dialog is opened below, so the dialog is met with no name set.
  frankfurt.node_name = "";
  NodeList list;
  list.special_node = {tokyo, frankfurt};
  // The lines are put in by hand before the page opens, so this screen does not depend on a list
  // from the backend.
  context.lines.applyNodeList(list);
  app->navigator().go("/my_special_line");
  auto* special = app->navigator().currentPage()->findChild<SpecialLinesPage*>();
  ASSERT_NE(special, nullptr);
  saveScreen(window, "special-lines");
  // Takes the line's id, not its row: 8 is the second line.
  ASSERT_TRUE(special->tapRemark(8));
  auto* field = window.findChild<QLineEdit*>("remarkField");
  ASSERT_NE(field, nullptr);
  // The text is typed for the picture alone; no button confirms it.
  field->setText("Office");
  saveScreen(window, "special-lines-remark");
  closeAlertDialogs(window);

  // Starts from the signed-in user, so the id, e-mail and days stay the same and only the
  // invitation code is added.
  UserRecord inviter = *context.session.user();
  inviter.inviter = "INV10001";
  context.session.setUser(inviter);
  context.settings.site.sys = ContactInfo{.email = "support@example.org",
                                          .telegram = "@tarnix_support",
                                          .web_side = "https://www.example.org"};
  AppGlobals::get().appVersion = "1.0.6";
  // These screens are saved straight after opening, with no request awaited, so what they show
  // must already be set.
  for (const auto& [location, screen] :
       {std::pair{"/invite_friend_page", "invite"}, std::pair{"/about_us_page", "about"},
        std::pair{"/agreement", "agreement"}}) {
    app->navigator().go(location);
    saveScreen(window, screen);
  }
  // The function outlives the test and refers to its list of opened pages, so it must not stay
  // installed.
  platformRequests().openUrl = {};
}

}  // namespace
}  // namespace tarnix::ui
