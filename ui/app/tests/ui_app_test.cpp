#include "ui/app/ui_app.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSignalSpy>

#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"

namespace tarnix::ui {
namespace {

// The UI inside a window as the shell makes it: once the channels answer, it
// fills its globals from the bridge and sets the window's options.
TEST(UiApp, StartsOnceTheBridgeAnswersAndSetsTheWindowUp) {
  test::TempDir dir("tnx-ui-app");
  Preferences::use_file((dir.path() / "prefs.ini").string());
  AppGlobals::get() = AppGlobals{};
  channel::Messenger messenger;
  QMainWindow window;
  window.setGeometry(10, 10, 1280, 720);
  auto* app = new UiApp(messenger, {}, &window);
  window.setCentralWidget(app);
  // The bridge is installed after the view exists, as the shell does.
  messenger.set_method_handler(
      std::string(channel::kBridgeChannel),
      [](const channel::MethodCall& call, std::unique_ptr<channel::MethodReply> reply) {
        if (call.method == "did") return reply->success("bios42");
        reply->error("read failed", "read failed");
      });
  QSignalSpy started(app, &UiApp::startedUp);
  ASSERT_TRUE(started.wait(10'000));
  EXPECT_EQ(window.windowTitle(), "TarNix");
  EXPECT_EQ(window.size(), QSize(960, 720));
  EXPECT_EQ(window.minimumSize(), QSize(460, 640));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(AppGlobals::get().device.did, "bios42");
  EXPECT_EQ(AppGlobals::get().device.app_sign, "err:no found interface");
}

}  // namespace
}  // namespace tarnix::ui
