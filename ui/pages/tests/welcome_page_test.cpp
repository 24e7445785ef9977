/*
 * Runs the welcome page, the account-limit dialogs and the new-host dialogs, mostly inside a real
 * Navigator with the application's routes. The base fixture shows the navigator at "/splash"; the
 * two derived fixtures replace process-wide platform requests with recorders, so a test can see
 * that closing the application was asked for without it happening. Dialogs are opened over the
 * current page and answered by clicks on their buttons or on the area around them. Steps that
 * continue after a dialog closes may need the event loop to run before they can be checked.
 */
#include "ui/pages/welcome_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "root_state.hpp"
#include "tarnix/build_settings.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/new_host_dialogs.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {
namespace {

// TestRootState is a base class, so its context exists before the navigator member that is built
// from it. The window is shown because isVisible() is true only when all ancestors are shown too.
struct WelcomeFixture : ::testing::Test, TestRootState {
  Navigator navigator{context, buildAppRoutes(), {}};

  WelcomeFixture() {
    navigator.resize(800, 600);
    navigator.show();
    navigator.go("/splash");
  }
  // Null whenever another kind of page is on top, for example after "/login" is pushed. Tests that
  // navigate therefore take the pointer once, at the start.
  WelcomePage* page() const { return qobject_cast<WelcomePage*>(navigator.currentPage()); }
};

TEST_F(WelcomeFixture, EntryButtonsAppearOnlyOnceNoTokenIsMarked) {
  WelcomePage* welcome = page();
  ASSERT_NE(welcome, nullptr);
  EXPECT_FALSE(welcome->headerImage()->pixmap().isNull());
  EXPECT_FALSE(welcome->showEntryButtons());
  EXPECT_FALSE(welcome->loginButton()->isVisible());
  EXPECT_FALSE(welcome->visitorLink()->isVisible());

  welcome->markNoToken();
  EXPECT_TRUE(welcome->showEntryButtons());
  EXPECT_TRUE(welcome->loginButton()->isVisible());
  EXPECT_TRUE(welcome->registerButton()->isVisible());
  EXPECT_TRUE(welcome->visitorLink()->isVisible());
  EXPECT_EQ(welcome->loginButton()->text(), "Accout Login");
  EXPECT_EQ(welcome->registerButton()->text(), "Regist Account");
  EXPECT_EQ(welcome->visitorLink()->text(), "【 Visitor Model 】");
  EXPECT_EQ(welcome->visitorLink()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(welcome->loginButton()->width(), welcome->registerButton()->width());
}

TEST_F(WelcomeFixture, ButtonsPushTheirFormsAndTheVisitorLinkSignals) {
  WelcomePage* welcome = page();
  // The entry buttons stay hidden until this call, so it has to come before the clicks.
  welcome->markNoToken();
  QSignalSpy login(welcome, &WelcomePage::loginClicked);
  QSignalSpy visitor(welcome, &WelcomePage::visitorClicked);
  QTest::mouseClick(welcome->loginButton(), Qt::LeftButton);
  EXPECT_EQ(navigator.stackLocations(), (std::vector<std::string>{"/splash", "/login"}));
  EXPECT_EQ(login.count(), 1);
  // Back to "/splash" before the next click. The welcome page stays alive beneath the pushed form,
  // so the pointer is still good.
  navigator.pop();
  QTest::mouseClick(welcome->registerButton(), Qt::LeftButton);
  EXPECT_EQ(navigator.currentLocation(), "/regist");
  navigator.pop();
  QTest::mouseClick(welcome->visitorLink(), Qt::LeftButton);
  EXPECT_EQ(visitor.count(), 1);
  // The visitor link only signals; unlike the two buttons it leaves the route as it was.
  EXPECT_EQ(navigator.currentLocation(), "/splash");
}

TEST_F(WelcomeFixture, HeaderDoubleClickAsksForTheNetworkDialogOnlyAfterAFailedRequest) {
  WelcomePage* welcome = page();
  QSignalSpy asked(welcome, &WelcomePage::networkErrorDialogRequested);
  QTest::mouseDClick(welcome->headerImage(), Qt::LeftButton);
  EXPECT_EQ(asked.count(), 0);
  welcome->markRequestFailed();
  QTest::mouseDClick(welcome->headerImage(), Qt::LeftButton);
  // The spy is not reset, so a total of 1 also confirms that the first double click was ignored.
  EXPECT_EQ(asked.count(), 1);
}

TEST(WelcomePage, AnnouncesItsFirstShowingOnce) {
  TestRootState root{AppLocalizationsZh::instance()};
  PageContext& context = root.context;
  WelcomePage welcome(context);
  QSignalSpy shown(&welcome, &WelcomePage::firstShown);
  welcome.show();
  welcome.hide();
  welcome.show();
  EXPECT_EQ(shown.count(), 1);
  // A findChild without a name returns the first match, so this relies on the login button coming
  // before the other push buttons.
  EXPECT_EQ(welcome.findChild<QPushButton*>()->text(), "账号登录");
}

// The dialogs, with the platform's requests recorded.
struct DialogFixture : WelcomeFixture {
  int closeRequests = 0;
  std::vector<QUrl> opened;
  // Member initializers run before the constructor body, so this holds the requests as they were
  // before the recorders went in.
  PlatformRequests saved = platformRequests();

  DialogFixture() {
    platformRequests() = {[this] { ++closeRequests; },
                          [this](const QUrl& url) { opened.push_back(url); }};
  }
  // The recorders capture this, so they must be gone before the fixture's members are destroyed; a
  // destructor body runs ahead of that.
  ~DialogFixture() override { platformRequests() = saved; }
};

TEST_F(DialogFixture, TextsButtonsAndTapsOutside) {
  // These two values appear in the account-limited text, and the official site below is the
  // address the version dialog opens.
  settings.site.sys.email = "help@example.test";
  settings.site.sys.telegram = "@helpdesk";
  AppGlobals::get().officialSite = "https://www.example.test";
  using Open = AlertDialog* (*)(QWidget*, PageContext&);
  // One row describes what the button does and whether the dialog goes away. "Use Limited" asks
  // for the application to close but stays open itself, "Account Limited" merely closes, and
  // "Version Too Old" opens the site and stays open.
  struct Case {
    Open open;
    QString title;
    QString content;
    QString button;
    bool dismissible;
    int closeRequests;  // after a click on the button
    bool openedSite;
    bool closedByButton;
  };
  const Case cases[] = {
      {&openUseLimitedDialog, "Use Limited",
       "We’ve detected that you’re accessing our service from an unsupported region. If you’re "
       "using a proxy tool, please disable it and try again.",
       "I Know", true, 1, false, false},
      {&openAccountLimitedDialog, "Account Limited",
       "Your account has been restricted from use. For more information, you can contact us!"
       "\nEmail:help@example.test\nTelegram:@helpdesk",
       "I Know", false, 0, false, true},
      {&openDeviceLimitedDialog, "Device Limited",
       "The number of devices logged into your account exceeds the limit", "I Know", true, 1, false,
       false},
      {&openVersionTooOldDialog, "Version Too Old",
       "Your app version is too old. Please download the latest version from our official "
       "website.",
       "Go official website", true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    closeRequests = 0;
    opened.clear();
    // QPointer turns null if the dialog is deleted, so a dialog that has gone does not leave a
    // dangling pointer.
    QPointer<AlertDialog> dialog = c.open(page(), context);
    QSignalSpy finished(dialog.data(), &AlertDialog::finished);
    EXPECT_EQ(dialog->title(), c.title);
    EXPECT_EQ(dialog->content(), c.content);
    EXPECT_EQ(dialog->button()->text(), c.button);
    // The dialog covers the whole window, not just its card. That is why a click at (3, 3) on the
    // dialog itself counts as a tap outside further down.
    EXPECT_EQ(dialog->geometry(), navigator.window()->rect());

    QTest::mouseClick(dialog->button(), Qt::LeftButton);
    EXPECT_EQ(closeRequests, c.closeRequests);
    EXPECT_EQ(opened, c.openedSite ? std::vector<QUrl>{QUrl("https://www.example.test")}
                                   : std::vector<QUrl>{});
    EXPECT_EQ(finished.count(), c.closedByButton ? 1 : 0);
    // The button has already ended this dialog, so there is nothing left to tap.
    if (c.closedByButton) continue;

    // A tap on the barrier outside the dialog's card.
    QTest::mouseClick(dialog.data(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(finished.count(), c.dismissible ? 1 : 0);
    if (!c.dismissible) dialog->accept();
  }
  // The account-limited dialog ignores taps outside it.
  AlertDialog* limited = openAccountLimitedDialog(page(), context);
  QTest::mouseClick(limited, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(limited->isOpen());
  limited->accept();
}

TEST_F(DialogFixture, ChineseTexts) {
  // Shares all state with the fixture's context and differs in its texts; the fields not listed
  // take their defaults.
  PageContext zh{bridge, AppLocalizationsZh::instance(), session, lines, settings, announcements};
  AlertDialog* use = openUseLimitedDialog(page(), zh);
  AlertDialog* account = openAccountLimitedDialog(page(), zh);
  EXPECT_EQ(use->title(), "使用受限");
  EXPECT_EQ(account->title(), "使用受限");  // the same Chinese title for 1027 and 1023
  // Compares only the beginning, because the address that follows comes from the settings.
  EXPECT_TRUE(account->content().startsWith("你的账户已被限制使用，详细情况请联系客服\n邮箱:"));
  EXPECT_EQ(use->button()->text(), "我知道了");
  use->accept();
  account->accept();
}

TEST_F(DialogFixture, ShowingWaitsUntilTheDialogCloses) {
  // A QCoro task starts at once and runs to its first suspension, so the dialog is already open
  // when the call returns.
  QCoro::Task<void> task = showDeviceLimitedDialog(page(), context);
  EXPECT_FALSE(task.isReady());
  auto* dialog = navigator.window()->findChild<AlertDialog*>();
  ASSERT_NE(dialog, nullptr);
  dialog->tapOutside();
  // The waiting coroutine may resume from the event loop, so this spins it for up to two seconds
  // instead of checking once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, 2000));

  // A dialog that goes with its window releases its caller too.
  auto* window = new QWidget;
  QCoro::Task<void> orphan = showAccountLimitedDialog(window, context);
  // Deleting the window takes the dialog with it without any answer; the waiting caller has to be
  // resumed all the same, or it would hang forever.
  delete window;
  EXPECT_TRUE(QTest::qWaitFor([&] { return orphan.isReady(); }, 2000));
}

TEST(NewHost, AHostNeedsADotAndHttpsWhenItNamesAScheme) {
  const struct {
    const char* text;
    NewHostCheck check;
  } cases[] = {
      {"api.example.com", NewHostCheck::Ok},
      {"https://api.example.com:8443/path", NewHostCheck::Ok},
      {"localhost", NewHostCheck::FormatError},
      {"", NewHostCheck::FormatError},
      {"http://api.example.com", NewHostCheck::FormatError},
      {"ftp://api.example.com", NewHostCheck::FormatError},
  };
  // The http and ftp rows contain dots, so only the scheme can fail them, while "localhost" fails
  // for want of a dot. A port and a path after an https host are accepted.
  for (const auto& c : cases)
    EXPECT_EQ(checkNewHost(c.text), c.check) << c.text;
}

struct NewHostFixture : WelcomeFixture {
  NewHostFixture() {
    Preferences::use_file((dir.path() / "prefs.ini").string());
    // The base fixture has already opened the welcome page by now, so the overlay is added to the
    // existing context afterwards.
    context.overlay = &overlay;
    platformRequests().closeApplication = [this] { ++closeRequests; };
  }
  // The callback captures this fixture and must not outlive it.
  ~NewHostFixture() override { platformRequests().closeApplication = {}; }
  // A closed dialog can still be among the children until it is deleted, hence the isOpen()
  // filter. With several open, the last one found wins; with none, the result is null.
  AlertDialog* dialog() const {
    AlertDialog* open = nullptr;
    for (AlertDialog* shown : navigator.findChildren<AlertDialog*>()) {
      if (shown->isOpen()) open = shown;
    }
    return open;
  }
  // Null also when the open dialog is a different one, since the field is looked up by its object
  // name.
  QLineEdit* field() const {
    AlertDialog* open = dialog();
    return open != nullptr ? open->findChild<QLineEdit*>("newHostField") : nullptr;
  }

  tarnix::test::TempDir dir{"tnx-new-host"};
  // Members of the derived fixture are destroyed before the base's navigator, so the overlay
  // leaves its parent before the parent deletes its children.
  Overlay overlay{&navigator};
  int closeRequests = 0;
};

TEST_F(NewHostFixture, NetworkErrorLeadsToTheNewHostWhichIsStoredForTheNextStart) {
  WelcomePage* welcome = page();
  // Without a failed request the double click below opens nothing.
  welcome->markRequestFailed();
  QTest::mouseDClick(welcome->headerImage(), Qt::LeftButton);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->title(), "Network Error");
  EXPECT_TRUE(dialog()->content().contains(
      QString::fromUtf8(build::kUiSupportEmail.data(), build::kUiSupportEmail.size())));
  dialog()->tapOutside();
  // A tap outside does not dismiss the network error; only its buttons lead on.
  ASSERT_TRUE(dialog()->isOpen());
  dialog()->buttons()[1]->click();  // Ok
  // Lets the flow continue after the first dialog closes, so that the one with the host field can
  // open.
  QCoreApplication::processEvents();
  ASSERT_NE(field(), nullptr);
  // Still lacks a dot once the blanks are ignored, so the check refuses it and the dialog stays
  // open for another try.
  field()->setText("  localhost  ");
  dialog()->buttons()[1]->click();
  EXPECT_EQ(overlay.text(), "Host Format Error");
  ASSERT_TRUE(dialog()->isOpen());
  dialog()->tapOutside();  // closes; the text stays with the page
  QCoreApplication::processEvents();

  QTest::mouseDClick(welcome->headerImage(), Qt::LeftButton);
  dialog()->buttons()[1]->click();
  QCoreApplication::processEvents();
  // The draft comes back with its blanks, exactly as typed; trimming applies to the value that is
  // stored.
  EXPECT_EQ(field()->text(), "  localhost  ");
  field()->setText("  resolver.example.org ");
  dialog()->buttons()[1]->click();
  EXPECT_EQ(overlay.text(), "set new host success,reboot app!");
  const std::string stored = Preferences::get().text("resolveh").value_or("");
  // The preference holds the encrypted form. Decrypted, "  resolver.example.org " has lost its two
  // leading blanks and the trailing one.
  EXPECT_EQ(decryptPayload(stored).value_or(""), "resolver.example.org");
  EXPECT_EQ(closeRequests, 0);
  // Closing is delayed so that the message can be read. The extra 300 ms is slack for the timer,
  // and the count of 1 shows that it fires once.
  QTest::qWait(kCloseAfterNewHostMs + 300);
  EXPECT_EQ(closeRequests, 1);
}
}  // namespace
}  // namespace tarnix::ui
