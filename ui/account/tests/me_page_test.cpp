// The account centre as the session and the settings make it: the rows each
// role sees, the header's traffic and VIP lines, the version row, and where
// the taps lead.
#include "ui/account/me_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QUrl>

#include "root_state.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/pages/side_menu_entries.hpp"

namespace tarnix::ui {
namespace {

using Card = MePage::Card;

// Drives one account page through user records and site settings and reads it back as lists of
// labels. userOf gives a record that differs by role and e-mail; the fixture's show() puts it into
// the session, and the living page has to follow. Version data goes through the settings and needs
// notify() to reach the page. Taps are judged by the navigator's location or by openers replaced
// with recorders, which the fixture removes at the end.
UserRecord userOf(std::int64_t role, std::string email = "me@example.org") {
  UserRecord user;
  user.uid = 7;
  user.user_name = "u7";
  user.email = std::move(email);
  user.role = role;
  user.time = 12;
  return user;
}

struct MePageFixture : ::testing::Test, TestRootState {
  QWidget window;
  // The window owns the navigator, and later the page, as their parent, so neither is deleted by
  // hand.
  Navigator* navigator = new Navigator(context, buildAppRoutes(), {}, &window);
  Overlay overlay{&window};
  MePage* page = nullptr;

  MePageFixture() {
    // The navigator was built from this context by its member initializer, before the context
    // could point back to it; the body closes that loop before a page is opened.
    context.navigator = navigator;
    context.overlay = &overlay;
    // The version row is measured against this value: a record of 1.0.5 hides the row, 1.0.6 shows
    // it.
    AppGlobals::get().appVersion = "1.0.5";
    navigator->go("/phone_home");
    window.resize(420, 900);
    window.show();
  }
  // Both openers are global and the tests' lambdas capture local variables by reference, so
  // leaving them set would let a later test call into a dead stack frame.
  ~MePageFixture() override {
    setCancelAccountOpener({});
    platformRequests().openUrl = {};
  }

  // The user is set before the page is first built and the page is then kept, so the first call
  // tests construction and later ones test that an existing page follows the session.
  MePage& show(const UserRecord& user) {
    session.setUser(user);
    if (page == nullptr) {
      page = new MePage(context, &window);
      page->resize(420, 900);
      page->show();
    }
    return *page;
  }
};

TEST_F(MePageFixture, EachRoleSeesItsRows) {
  const QStringList services{"Invite Friend", "Profit Record", "Work Order", "Announcement"};
  const QStringList account{"Change Email", "Change Password", "Change Nike Name"};
  // Only two of these roles differ from the common rows: 2 has one more service, and 4 has the
  // cancel row at the end of the account card.
  const struct {
    std::int64_t role;
    QStringList services;
    QStringList account;
  } cases[] = {
      {2, services + QStringList{"Static & Exclusive"}, account},
      {3, services, account},
      {4, services, account + QStringList{"Cancle Account"}},
      {5, services, account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    MePage& me = show(userOf(c.role));
    EXPECT_EQ(me.rowLabels(Card::Services), c.services);
    EXPECT_EQ(me.rowLabels(Card::Account), c.account);
  }
  // A one-character e-mail still counts for the account card, not the header.
  MePage& me = show(userOf(3, "x"));
  EXPECT_EQ(me.rowLabels(Card::Account).front(), "Change Email");
  EXPECT_FALSE(me.headerLines().join('|').contains("Email:"));
  // Only an empty e-mail turns the first row into the binding row; "x" above still gave "Change
  // Email".
  EXPECT_EQ(show(userOf(3, "")).rowLabels(Card::Account).front(), "Bind Account");
}

TEST_F(MePageFixture, TheHeaderSumsUpTrafficAndVipDays) {
  // The remainder is flow plus pflow, and the packets line appears only if pflow is not zero. In
  // the second row 1024000 + 512000 = 1536000K, about 1.46 units of 1024 x 1024K, is shown as 2G,
  // and 512000K, about 0.49, as 1G. Small amounts such as 511K get no bracket. Roles 3 and 4 add a
  // VIP line by the days left; role 5 has none here.
  const struct {
    std::int64_t role;
    std::int64_t flow;
    std::int64_t pflow;
    std::int64_t time;
    QStringList lines;  // after the name and the e-mail
  } cases[] = {
      {5, 0, 2048, 0, {"Remain2048K - (2M)", "traffic packets2048K - (2M)"}},
      {5, 1'024'000, 512'000, 0, {"Remain1536000K - (2G)", "traffic packets512000K - (1G)"}},
      {5, 0, 0, 0, {"Remain0K"}},
      {5, 511, 0, 0, {"Remain511K"}},
      {3, 0, 0, 0, {"Remain0K", "Your Vip has expired"}},
      {4, 100, 0, 12, {"Remain100K", "vip still has12 days to expire"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow + c.pflow);
    UserRecord user = userOf(c.role);
    user.nick_name = "Nick";
    user.flow = c.flow;
    user.pflow = c.pflow;
    user.time = c.time;
    EXPECT_EQ(show(user).headerLines(), QStringList({"Nick", "Email:me@example.org"}) + c.lines);
  }
  UserRecord plain = userOf(5, "");
  // With no nickname the first line falls back to user_name.
  EXPECT_EQ(show(plain).headerLines().front(), "u7");
  // Backend texts stay plain text.
  plain.nick_name = "<img src=http://203.0.113.9/x>";
  EXPECT_EQ(show(plain).headerLines().front(), "<img src=http://203.0.113.9/x>");
}

TEST_F(MePageFixture, TheAgentTileAndTheVersionRowFollowTheRecords) {
  UserRecord user = userOf(3);
  EXPECT_EQ(show(user).shortcutLabels(), QStringList({"VIP Package", "Coupon", "FeedBack Issue"}));
  user.agent = true;
  // The agent flag adds its tile at the end of the shortcuts, and the page takes it up without
  // being rebuilt.
  EXPECT_EQ(show(user).shortcutLabels().back(), "Agent");

  const QStringList help{"Common Issue", "Version", "User Agreement", "PrivacyPolicy", "About Us"};
  EXPECT_EQ(page->rowLabels(Card::Help), help);  // no version record
  EXPECT_EQ(page->rowTrailing("Version"), "");
  settings.site.version = VersionInfo{.version = "1.0.5"};
  // The record is a plain field, so the page learns of the change through this call.
  settings.notify();
  // A record equal to the running version takes the row away, which leaves four of the five help
  // rows; a missing record, as above, keeps it with nothing at its end.
  EXPECT_EQ(page->rowLabels(Card::Help).size(), 4);
  settings.site.version->version = "1.0.6";
  settings.notify();
  EXPECT_EQ(page->rowLabels(Card::Help), help);
  EXPECT_EQ(page->rowTrailing("Version"), "1.0.6");
}

TEST_F(MePageFixture, TapsPushTheirPagesAndTheCancelRowOpensTheDialog) {
  int cancelOpened = 0;
  // A counter stands in for the real dialog, so the tap can be checked without opening one.
  setCancelAccountOpener([&cancelOpened](PageContext&, QWidget*) { ++cancelOpened; });
  // Role 4 brings the cancel row and the agent flag the Agent tile; the taps below need both.
  UserRecord user = userOf(4);
  user.agent = true;
  MePage& me = show(user);
  const struct {
    const char* label;
    const char* location;
    bool tile;
  } taps[] = {
      {"VIP Package", "/market", true},
      {"Agent", "/agent", true},
      {"Work Order", "/work_order_list", false},
      {"Change Email", "/user_change_email", false},
      {"Change Nike Name", "/user_change_name", false},
      {"About Us", "/about_us_page", false},
  };
  for (const auto& tap : taps) {
    SCOPED_TRACE(tap.label);
    // Back to the root before each tap, so that a pushed page makes the depth exactly 2 instead of
    // piling up on the last one.
    navigator->go("/phone_home");
    ASSERT_TRUE(tap.tile ? me.tapShortcut(tap.label) : me.tapRow(tap.label));
    EXPECT_EQ(navigator->currentLocation(), tap.location);
    EXPECT_EQ(navigator->depth(), 2);
  }
  EXPECT_TRUE(me.tapRow("Cancle Account"));
  EXPECT_EQ(cancelOpened, 1);
}

TEST_F(MePageFixture, TheVersionDialogOpensOnlyAnHttpsLink) {
  std::vector<QUrl> opened;
  // Records the links instead of handing them to the desktop.
  platformRequests().openUrl = [&opened](const QUrl& url) { opened.push_back(url); };
  // The version must differ from the running 1.0.5, or there would be no row to tap.
  settings.site.version = VersionInfo{.version = "1.0.6", .note = "Fixes", .url = ""};
  MePage& me = show(userOf(3));
  for (const char* url : {"http://203.0.113.5/tarnix.deb", "file:///etc/passwd",
                          "https://downloads.example.org/tarnix.deb"}) {
    SCOPED_TRACE(url);
    settings.site.version->url = url;
    settings.notify();
    ASSERT_TRUE(me.tapRow("Version"));
    AlertDialog* dialog = nullptr;
    // A dialog closed in an earlier round may still be a child of the window, so the open one is
    // looked for, not the first one.
    for (AlertDialog* shown : window.findChildren<AlertDialog*>())
      if (shown->isOpen()) dialog = shown;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), "1.0.6");
    EXPECT_EQ(dialog->content(), "Fixes");
    ASSERT_EQ(dialog->buttons().size(), 2);
    EXPECT_EQ(dialog->buttons()[0]->text(), "Cancle");
    dialog->buttons()[1]->click();
    EXPECT_TRUE(dialog->isOpen());  // the confirm button leaves it open
    dialog->buttons()[0]->click();
    QApplication::processEvents();
  }
  // Three confirmed dialogs, one opened link: the http and file addresses never reached the
  // opener.
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].toString(), "https://downloads.example.org/tarnix.deb");
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Toast);
}

}  // namespace
}  // namespace tarnix::ui
