/*
 * Checks which calls the shell makes on its way out, and in which order, for the exit question,
 * the window's close, the tray menu and the session's end. The window gets the fake calls, which
 * write to one shared log. SetUp resets that state, creates the window and empties the log again,
 * so what a test then reads comes from its own action. Actions are queued as zero-delay timers
 * before the blocking call, because the modal dialog and exec() only return once something inside
 * their loop ends them.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "fake_calls.hpp"
#include "shell/exit_dialog.hpp"
#include "shell/main_window.hpp"

namespace tarnix::shell::test {
namespace {

using Log = std::vector<std::string>;
const Log kExitCalls = {"service_exit", "clear_system_proxy"};

// Acts on the exit question once it is open (it runs its own modal loop).
void when_dialog_opens(std::function<void(ExitDialog&)> act) {
  // Nothing runs here yet: the timer fires inside the next event loop, so this call has to come
  // before exec() or close(). The function is moved into the lambda because the parameter is gone
  // by then.
  QTimer::singleShot(0, [act = std::move(act)] {
    auto* dialog = qobject_cast<ExitDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    act(*dialog);
  });
}

TEST(ExitDialog, ButtonsKeysAndCloseGiveTheirResults) {
  const struct {
    const char* name;
    std::function<void(ExitDialog&)> act;
    int result;
  } cases[] = {
      {"exit button", [](ExitDialog& d) { d.exit_button()->click(); }, IDC_EXIT_APP},
      {"background button", [](ExitDialog& d) { d.background_button()->click(); },
       IDC_RUN_BACKGROUND},
      {"Enter takes the default, exit", [](ExitDialog& d) { QTest::keyClick(&d, Qt::Key_Return); },
       IDC_EXIT_APP},
      {"Escape does nothing",
       [](ExitDialog& d) {
         // QDialog by default closes on Escape. The visibility check catches that, and the click
         // afterwards ends the modal loop, which would otherwise keep exec() waiting.
         QTest::keyClick(&d, Qt::Key_Escape);
         EXPECT_TRUE(d.isVisible());
         d.background_button()->click();
       },
       IDC_RUN_BACKGROUND},
      {"closed by the window manager", [](ExitDialog& d) { d.close(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitDialog dialog(nullptr, true);
    when_dialog_opens(c.act);
    EXPECT_EQ(dialog.exec(), c.result);
  }
  ExitDialog without_tray(nullptr, false);
  EXPECT_EQ(without_tray.background_button(), nullptr);
}

class ExitPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    window_ = std::make_unique<MainWindow>(fake_calls(), std::vector<std::string>{}, plain_view);
    ASSERT_TRUE(window_->create(kWindowTitle, kWindowOrigin, kWindowSize));
    // Creating the window logs "ipc_start"; without this the exit tests would find it ahead of
    // their own entries.
    fake().log.clear();
  }

  // Runs the event loop until the window ends it; its exit code.
  int run(std::function<void()> action) {
    QTimer::singleShot(0, std::move(action));
    return QApplication::exec();
  }

  std::unique_ptr<MainWindow> window_;
};

TEST_F(ExitPaths, StartUpStartsTheLinkAndShowsTheWindow) {
  fake().reset();
  MainWindow window(fake_calls(), {}, plain_view);
  ASSERT_TRUE(window.create(kWindowTitle, kWindowOrigin, kWindowSize));
  EXPECT_EQ(fake().log, Log{"ipc_start"});
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), "TarNix");

  MainWindow viewless(fake_calls(), {},
                      [](channel::Messenger&, const std::vector<std::string>&,
                         QWidget*) -> QWidget* { return nullptr; });
  EXPECT_FALSE(viewless.create(kWindowTitle, kWindowOrigin, kWindowSize));
}

TEST_F(ExitPaths, TheDialogsExitStopsTheServiceResetsTheProxyAndEndsAtOnce) {
  when_dialog_opens([](ExitDialog& d) { d.exit_button()->click(); });
  ::testing::internal::CaptureStdout();
  window_->close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "call service exit");
  // The fake terminate returns, so close() comes back and the log can be read. Only this path logs
  // a terminate; the tray and the session's end leave through the event loop, whose exit code
  // run() returns.
  EXPECT_EQ(fake().log, (Log{"service_exit", "clear_system_proxy", "terminate 0"}));
}

TEST_F(ExitPaths, ClosingNeverEndsTheProgramByItself) {
  when_dialog_opens([](ExitDialog& d) {
    // No tray on this platform: the keep-running choice is not offered.
    EXPECT_EQ(d.background_button(), nullptr);
    d.close();
  });
  window_->close();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(fake().log.empty());
}

TEST_F(ExitPaths, TrayMenuShowsTheWindowAndExitsInOrder) {
  const auto actions = window_->tray().menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "控制台");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "退出");

  window_->hide();
  actions[0]->trigger();
  EXPECT_TRUE(window_->isVisible());
  window_->tray_command(4711);  // not a menu command: nothing
  EXPECT_TRUE(fake().log.empty());

  EXPECT_EQ(run([&] { actions[2]->trigger(); }), 0);
  EXPECT_EQ(fake().log, kExitCalls);
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(ExitPaths, TheSessionsEndStopsTheServiceAndResetsTheProxy) {
  EXPECT_EQ(run([&] { window_->end_session(); }), 0);
  EXPECT_EQ(fake().log, kExitCalls);
}

}  // namespace
}  // namespace tarnix::shell::test
