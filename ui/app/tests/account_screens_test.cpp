// The account screens as the user meets them, for looking at: the account
// centre of a dedicated-line user and of a VIP user who is an agent, with the
// version dialog, the bind and change pages, and the cancellation dialog.
// With TARNIX_UI_SCREENSHOTS set to a folder the test saves each screen there.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QUrl>

#include "screen_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/account/account_edit_page.hpp"
#include "ui/account/announcements_page.hpp"
#include "ui/account/common_issues_page.hpp"
#include "ui/account/me_page.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/ui_app.hpp"
#include "ui/connection/phone_home_page.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {
namespace {

using test::closeAlertDialogs;
using test::saveScreen;

// One window goes through the screens in order, and later steps build on the user and pages left
// by earlier ones. The pictures are not compared with a reference: the checks cover only that
// pages, rows and fields are found and that each grab gives an image.
TEST(Screens, TheAccountScreensRender) {
  tarnix::test::TempDir dir("tnx-account-screens");
  // The temporary file keeps the test from reading or changing the preferences of whoever runs it.
  Preferences::use_file((dir.path() / "prefs.ini").string());
  // The globals are shared by the whole process, so values left by another test are reset first.
  AppGlobals::get() = AppGlobals{};
  // Declared before the window, so it is destroyed after the window and the app inside it, which
  // use it.
  channel::Messenger messenger;
  // Installed before the app starts, so that calls made during start-up are already refused.
  test::refuseBridgeCalls(messenger);
  QMainWindow window;
  UiApp* app = test::startShownUiApp(window, messenger);
  ASSERT_NE(app, nullptr);
  PageContext& context = app->context();
  Navigator& navigator = app->navigator();
  // The site offers 1.0.6 against an installed 1.0.5, so the version row opened below has a newer
  // version to show.
  AppGlobals::get().appVersion = "1.0.5";
  context.settings.site.version =
      VersionInfo{.version = "1.0.6",
                  .note = "Faster line switching.\nFixes for the proxy mode sheet.",
                  .url = "https://downloads.example.org/tarnix-1.0.6.deb"};

  UserRecord user;
  user.uid = 10001;
  user.user_name = "u10001";
  user.nick_name = "Lin";
  user.email = "lin@example.org";
  user.role = 2;
  user.flow = 1'024'000;
  user.pflow = 512'000;
  // The store takes its own copy, so edits to the local record show only after the next setUser().
  context.session.setUser(user);
  navigator.go("/phone_home");
  auto* phone = qobject_cast<PhoneHomePage*>(navigator.currentPage());
  ASSERT_NE(phone, nullptr);
  phone->setCurrentTab(PhoneHomePage::Me);
  // Opening the home can raise a dialog, which would cover the picture.
  closeAlertDialogs(window);
  saveScreen(window, "me-dedicated");

  // Turns the same record into the second user. The page is not opened again: setUser() emits
  // changed(), and the picture relies on the page following it.
  user.role = 4;
  user.agent = true;
  user.email.clear();
  user.nick_name.clear();
  user.pflow = 0;
  user.flow = 2048;
  user.time = 12;
  context.session.setUser(user);
  saveScreen(window, "me-vip-agent");
  auto* me = phone->findChild<MePage*>();
  ASSERT_NE(me, nullptr);
  // The row is found by its text in the running language, so both wordings here must match the
  // page to the letter.
  ASSERT_TRUE(me->tapRow(context.texts.qtext(Tr{"Version", "版本更新"})));
  saveScreen(window, "version-dialog");
  closeAlertDialogs(window);
  ASSERT_TRUE(me->tapRow(context.texts.qtext(Tr{"Cancle Account", "注销账号"})));
  saveScreen(window, "cancel-account-dialog");
  closeAlertDialogs(window);

  const struct {
    const char* location;
    const char* screen;
  } pages[] = {
      {"/user_bind_account", "bind-email"},
      {"/user_change_email", "change-email"},
      {"/user_change_name", "change-nickname"},
      {"/user_change_pw", "change-password"},
  };
  // The four locations share one page class and differ in the fields they carry. An accessor
  // returns null for a field its page lacks, so only existing ones are filled.
  for (const auto& page : pages) {
    navigator.go(page.location);
    auto* edit = navigator.currentPage()->findChild<AccountEditPage*>();
    ASSERT_NE(edit, nullptr) << page.location;
    if (edit->emailField() != nullptr) edit->emailField()->setText("lin@example.org");
    if (edit->passwordField() != nullptr) edit->passwordField()->setText("abc123");
    if (edit->nickNameField() != nullptr) edit->nickNameField()->setText("Lin");
    saveScreen(window, page.screen);
  }

  // No backend answers here: the page shows what the store holds.
  context.announcements.announcements = {
      {.id = 1,
       .title = "Scheduled maintenance of the Tokyo lines",
       .content = "The Tokyo lines restart between 02:00 and 02:30 (UTC+8) on Sunday. Other "
                  "lines are not affected.\nPlease switch to Osaka during the window.",
       .created_at = "2026-12-17 09:00:00"},
      {.id = 2,
       .title = "New dedicated lines in Frankfurt",
       .content = "Static & Exclusive lines in Frankfurt are now in the store.",
       .created_at = "2026-12-10 12:00:00"},
      {.id = 3,
       .title = "Year-end offer",
       .content = "All VIP packages come with 20% more traffic until 31 December.",
       .created_at = "2026-12-01 08:00:00"}};
  navigator.go("/announcement_list");
  auto* announcements = navigator.currentPage()->findChild<AnnouncementsPage*>();
  ASSERT_NE(announcements, nullptr);
  // The spy is attached after go(), so this relies on the load still being under way. With no
  // backend the load ends without a reply, and the wait allows 20 seconds for that.
  QSignalSpy loaded(announcements, &AnnouncementsPage::loadEnded);
  ASSERT_TRUE(loaded.wait(20'000));
  // Keeps whatever the overlay shows after the load out of the picture.
  context.overlay->close();
  announcements->toggle(1);
  saveScreen(window, "announcements");

  // Opened from the line list: the line section and one question open.
  const QString topic = context.texts.qtext(kIssueSections[2].title);
  // Both values are percent-encoded because spaces, '&' or Chinese characters would break the
  // query: "A line is slow" becomes "A%20line%20is%20slow".
  navigator.go("/common_issue_page?topic=" + QUrl::toPercentEncoding(topic).toStdString() +
               "&tag=" + QUrl::toPercentEncoding("A line is slow").toStdString());
  ASSERT_NE(navigator.currentPage()->findChild<CommonIssuesPage*>(), nullptr);
  saveScreen(window, "common-issues");
}

}  // namespace
}  // namespace tarnix::ui
