// The first screens as the user meets them: the splash, the welcome page with
// its entry buttons, and the home frame. Each renders with the texts of the
// system's language; with TARNIX_UI_SCREENSHOTS set to a folder, the test
// also saves them there (run it under xvfb-run with QT_QPA_PLATFORM=xcb and
// LANG set to take the screenshots of a language).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>

#include "screen_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/ui_app.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/welcome_page.hpp"

namespace tarnix::ui {
namespace {

template <class Done>
bool waitFor(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10'000)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(Screens, SplashWelcomeAndHomeFrameRender) {
  tarnix::test::TempDir dir("tnx-screens");
  Preferences::use_file((dir.path() / "prefs.ini").string());
  AppGlobals::get() = AppGlobals{};
  channel::Messenger messenger;
  test::refuseBridgeCalls(messenger);
  QMainWindow window;
  auto* app = new UiApp(messenger, {}, &window);
  window.setCentralWidget(app);
  QSignalSpy started(app, &UiApp::startedUp);
  ASSERT_TRUE(started.wait(10'000));

  auto* welcome = qobject_cast<WelcomePage*>(app->navigator().currentPage());
  ASSERT_NE(welcome, nullptr);
  EXPECT_FALSE(welcome->showEntryButtons());
  test::saveScreen(window, "splash");
  // No stored token: after the splash the entry buttons appear.
  ASSERT_TRUE(waitFor([welcome] { return welcome->showEntryButtons(); }));
  QApplication::processEvents();
  test::saveScreen(window, "welcome");

  app->navigator().go("/desktop_home");
  EXPECT_EQ(app->navigator().currentLocation(), "/desktop_home");
  QApplication::processEvents();
  test::saveScreen(window, "home");
}

}  // namespace
}  // namespace tarnix::ui
