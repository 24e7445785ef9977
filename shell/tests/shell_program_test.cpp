// The tarnix program itself, started as a desktop user would: one instance per
// user, and the end of the session puts the proxy setting back to direct and
// asks the service to exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QLockFile>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/service_process.hpp"
#include "test_support/temp_dir.hpp"

#ifndef TARNIX_SHELL_PROGRAM
#error "TARNIX_SHELL_PROGRAM must name the program file"
#endif

namespace tarnix::test {
namespace {

using namespace std::chrono_literals;

class ShellProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }

  // The program on the offscreen platform, with the test's runtime folder and
  // service pipe.
  std::unique_ptr<PeerProcess> start_shell(const std::string& name,
                                           const std::filesystem::path& pipe = {}) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{
            "env",
            "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + runtime_.string(),
            "TARNIX_PIPE=" + (pipe.empty() ? (dir_.path() / "no-service").string() : pipe.string()),
            TARNIX_SHELL_PROGRAM,
        },
        dir_.path() / (name + ".log"));
  }

  // The first instance serves its socket once its window exists.
  bool window_up(const PeerProcess& shell) const {
    return shell.wait_until(
        [&] { return std::filesystem::exists(runtime_ / "tarnix-shell.sock"); });
  }

  TempDir dir_{"tnx-shell"};
  std::filesystem::path runtime_ = dir_.path() / "run";
  // The program's preferences and token file stay in the test's folder.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

TEST_F(ShellProgram, ASecondStartShowsTheFirstWindowAndExitsOne) {
  auto first = start_shell("first");
  ASSERT_TRUE(window_up(*first)) << first->log();
  auto second = start_shell("second");
  EXPECT_EQ(second->wait_exit(20s), 1) << second->log();
  EXPECT_TRUE(first->running());
}

TEST_F(ShellProgram, ASecondStartWhileTheFirstHasNoWindowYetExitsZero) {
  // The lock is held, nobody serves the socket yet.
  QLockFile held(QString::fromStdString((runtime_ / "tarnix-shell.lock").string()));
  ASSERT_TRUE(held.tryLock(0));
  auto second = start_shell("second");
  EXPECT_EQ(second->wait_exit(20s), 0) << second->log();
}

TEST_F(ShellProgram, TheSessionsEndResetsTheProxyAndAsksTheServiceToExit) {
  DesktopSession desktop;
  desktop.set("org.gnome.system.proxy", "mode", "'manual'");
  ServiceProcess service(dir_.path() / "svc");
  ASSERT_TRUE(service.start({{"TARNIX_SETTINGS_DIR", (dir_.path() / "settings").string()}}))
      << service.stderr_text();
  auto shell = start_shell("shell", service.pipe_path());
  // The link's first connection is made before the window serves its socket.
  ASSERT_TRUE(window_up(*shell)) << shell->log();

  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait_exit(20s), 0) << shell->log();
  EXPECT_EQ(desktop.get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(service.wait_exit(20s), 0) << service.log_text();
  EXPECT_TRUE(service.wait_log("recv exit from app")) << service.log_text();
}

}  // namespace
}  // namespace tarnix::test
