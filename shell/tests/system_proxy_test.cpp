// The system proxy switch against the real gsettings and dconf, inside a
// private desktop session; the user's settings are never touched.
#include "shell/system_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "fixed_command.hpp"

namespace tarnix::shell {
namespace {

using test::DesktopSession;
using test::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* kProxy = "org.gnome.system.proxy";

struct Stored {
  const char* schema;
  const char* key;
  const char* value;
};

constexpr Stored kProxied[] = {
    {"org.gnome.system.proxy", "mode", "'manual'"},
    {"org.gnome.system.proxy", "ignore-hosts",
     "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']"},
    {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.http", "port", "1086"},
    {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.https", "port", "1086"},
    {"org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
    {"org.gnome.system.proxy.socks", "port", "1086"},
};

class SystemProxyTest : public ::testing::Test {
 protected:
  std::string stored() const { return session_.list(kProxy); }

  DesktopSession session_;
};

TEST_F(SystemProxyTest, SetReplacesAutomaticConfigurationWithTheLocalInbound) {
  session_.set(kProxy, "mode", "'auto'");
  session_.set(kProxy, "autoconfig-url", "'http://127.0.0.1:9/proxy.pac'");

  ASSERT_TRUE(set_system_proxy());
  for (const auto& s : kProxied)
    EXPECT_EQ(session_.get(s.schema, s.key), s.value) << s.schema << " " << s.key;

  const auto once = stored();
  ASSERT_TRUE(set_system_proxy());
  EXPECT_EQ(stored(), once);
}

TEST_F(SystemProxyTest, ClearSwitchesOnlyTheModeToDirect) {
  ASSERT_TRUE(set_system_proxy());
  auto expected = stored();
  const auto mode = expected.find("org.gnome.system.proxy mode 'manual'\n");
  ASSERT_NE(mode, std::string::npos);
  expected.replace(mode, std::strlen("org.gnome.system.proxy mode 'manual'"),
                   "org.gnome.system.proxy mode 'none'");

  ASSERT_TRUE(clear_system_proxy());
  EXPECT_EQ(stored(), expected);
  ASSERT_TRUE(clear_system_proxy());
  EXPECT_EQ(stored(), expected);
}

// A socket file nobody listens on: the bus of a session that has ended.
std::string dead_bus(const test::TempDir& dir) {
  const auto path = dir / "dead-bus";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return "unix:path=" + path.string();
}

TEST_F(SystemProxyTest, AMissingDesktopIsAFailureAndChangesNothing) {
  const test::TempDir empty("tarnix-empty");
  const test::TempDir dead("tarnix-dead-bus");
  const std::string dead_address = dead_bus(dead);
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  const struct {
    const char* name;
    Env env;
  } cases[] = {
      {"no gsettings program", {{"PATH", empty.path().string()}}},
      {"no GNOME schema",
       {{"XDG_DATA_DIRS", empty.path().string()},
        {"XDG_DATA_HOME", empty.path().string()},
        {"GSETTINGS_SCHEMA_DIR", std::nullopt}}},
      // The dconf backend warns, exits with 0 and drops the write.
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", dead_address}}},
  };
  auto broken = [](const Env& env) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : env)
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    return scoped;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_system_proxy());
    auto before = stored();
    {
      const auto scoped = broken(c.env);
      EXPECT_FALSE(set_system_proxy());
    }
    EXPECT_EQ(stored(), before);

    ASSERT_TRUE(set_system_proxy());
    before = stored();
    {
      const auto scoped = broken(c.env);
      EXPECT_FALSE(clear_system_proxy());
    }
    EXPECT_EQ(stored(), before);
  }
}

// A settings daemon that takes writes but never answers (stopped here) holds
// every gsettings run until the D-Bus timeout; the switch gives up at its own
// limit, before the mode was written.
TEST_F(SystemProxyTest, AnUnansweringSettingsDaemonIsAFailureWithinTheTimeLimit) {
  ASSERT_TRUE(clear_system_proxy());  // starts dconf-service
  const auto reply = test::run_command(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:ca.desrt.dconf");
  const auto at = reply.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << reply;
  const pid_t daemon = std::stoi(reply.substr(at + 7));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const auto resume = std::unique_ptr<const pid_t, void (*)(const pid_t*)>(
      &daemon, [](const pid_t* pid) { ::kill(*pid, SIGCONT); });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(set_system_proxy());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ::kill(daemon, SIGCONT);
  EXPECT_EQ(session_.get(kProxy, "mode"), "'none'");
}

TEST(FixedCommandTest, RunsTheVectorAndCapturesItsOutput) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Arguments reach the program as they are: nothing is split or expanded.
  const auto echoed = run_fixed_command({"printf", "%s|%s", "a b", "$HOME;*"}, deadline);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->exit_status, 0);
  EXPECT_EQ(echoed->output, "a b|$HOME;*");

  // Standard error is not captured; the exit status is reported.
  const auto failed = run_fixed_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, deadline);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_EQ(failed->output, "out\n");

  const auto missing = run_fixed_command({"tarnix-no-such-program"}, deadline);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(FixedCommandTest, EndsAtTheChildsExitOrAtTheDeadline) {
  // A process the command leaves behind keeps the output pipe open; the run
  // still ends when the command itself exits.
  auto start = std::chrono::steady_clock::now();
  const auto left = run_fixed_command({"sh", "-c", "sleep 30 & echo started"}, start + 10s);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  start = std::chrono::steady_clock::now();
  const auto hung = run_fixed_command({"sleep", "30"}, start + 300ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarnix::shell
