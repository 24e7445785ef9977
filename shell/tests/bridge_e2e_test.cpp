// The bridge as the UI application uses it, through the real tarnixffi to the
// real service in system mode (the topology is described in
// system_mode_fixture.hpp), with the desktop's proxy setting in a private
// session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "fake_calls.hpp"
#include "shell/bridge.hpp"
#include "shell/event_channel.hpp"
#include "shell/main_window.hpp"
#include "system_mode_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {
namespace {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;
using channel::MethodCall;
using channel::MethodError;
using channel::MethodResult;
using channel::MethodSuccess;

class LineSink : public channel::EventSink {
 public:
  explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}
  void success(const ChannelValue& event) override {
    if (const auto* line = event.get<std::string>()) lines_.push_back(*line);
  }

 private:
  std::vector<std::string>& lines_;
};

class Bridge : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The origin by address goes direct under the rules, and through the
    // proxy when every connection is proxied.
    write_file(dir_ / "root" / "acl" / "default.conf",
               "[Rule]\nIP-CIDR," + kAddrB + "/32,DIRECT\nDOMAIN-SUFFIX,test,PROXY\n");
    desktop_ = std::make_unique<DesktopSession>();
    service_ = std::make_unique<ServiceProcess>(dir_ / "svc", A().name());
    ASSERT_TRUE(service_->start({{"TARNIX_SETTINGS_DIR", (dir_ / "settings").string()}}))
        << service_->stderr_text();
    // The library reads the pipe's path when the window starts its link.
    ::setenv("TARNIX_PIPE", service_->pipe_path().c_str(), 1);
    window_ = std::make_unique<shell::MainWindow>(
        shell::ShellCalls::real(), std::vector<std::string>{}, shell::test::plain_view);
    ASSERT_TRUE(window_->create(shell::kWindowTitle, shell::kWindowOrigin, shell::kWindowSize));
    ASSERT_TRUE(
        window_->messenger().listen(channel::kEventChannel, std::make_unique<LineSink>(lines_)));
  }

  void TearDown() override {
    window_.reset();
    desktop_.reset();
  }

  MethodResult call(std::string method, std::optional<ChannelValue> arguments = std::nullopt) {
    std::optional<MethodResult> result;
    window_->messenger().invoke(channel::kBridgeChannel, MethodCall{std::move(method), arguments},
                                [&](MethodResult r) { result = std::move(r); });
    EXPECT_TRUE(result.has_value());  // answered before invoke returns
    return result.value_or(channel::MethodNotImplemented{});
  }

  // Runs the UI thread until an event line starting with `prefix` arrived.
  std::optional<std::string> event(const std::string& prefix) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20'000) {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].rfind(prefix, 0) == 0) {
          std::string line = lines_[i];
          lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return line;
        }
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return std::nullopt;
  }

  std::string proxy(const std::string& schema, const std::string& key) const {
    return desktop_->get("org.gnome.system.proxy" + schema, key);
  }

  std::string fetch_by_address(const std::string& tag) {
    const std::string path = "/file.bin?c=" + tag;
    EXPECT_EQ(
        fetch(A(), dir_ / "got.bin", "--socks5-hostname " + kSocksProxy, kOriginByAddr + path),
        net().file);
    return net().origin_client_of(path).value_or("not served");
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<shell::MainWindow> window_;
  std::vector<std::string> lines_;
};

const MethodResult kTrue = MethodSuccess{true};
const MethodResult kNoParam = MethodError{"no param", ""};

TEST_F(Bridge, CarriesTheUisCallsToTheServiceAndItsEventsBack) {
  const ChannelValue setup_args =
      ChannelMap{{"env", encrypt_env(env_json(dir_ / "root"))}, {"config", config_json()}};
  EXPECT_EQ(call("setup", ChannelMap{{"env", "only"}}), kNoParam);
  EXPECT_EQ(call("setup", setup_args), kTrue) << trace();

  // System mode: the desktop points at the local inbound, the service starts.
  const ChannelValue outbound = ChannelMap{{"outbound", record_json(link_of(ss_settings()))}};
  EXPECT_EQ(call("start_system", ChannelList{}), kNoParam);
  EXPECT_EQ(proxy("", "mode"), "'none'");
  EXPECT_EQ(call("start_system", outbound), kTrue);
  ASSERT_TRUE(event("Started|")) << trace();
  EXPECT_EQ(proxy("", "mode"), "'manual'");
  EXPECT_EQ(proxy(".socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(proxy(".socks", "port"), "1086");
  EXPECT_EQ(proxy(".http", "host"), "'127.0.0.1'");
  EXPECT_EQ(proxy(".http", "port"), "1086");

  // The routing mode: under the rules the origin's address goes direct; with
  // every connection proxied it goes through ss-server.
  EXPECT_EQ(fetch_by_address("rules"), kAddrA);
  EXPECT_EQ(call("set_proxy_policy", std::int32_t{0}), kTrue);
  EXPECT_EQ(fetch_by_address("global"), kAddrB);
  EXPECT_EQ(call("set_proxy_policy", "0"), kNoParam);

  // A latency probe of a line whose settings do not read answers at once.
  const std::string broken = R"({"id":1,"tag":"broken","settings":"enc://AAAA","type":"ss"})";
  EXPECT_EQ(call("ping", ChannelList{std::int32_t{5}, broken}), kTrue);
  EXPECT_EQ(event("Ping tag:broken,"), "Ping tag:broken,delay:-2|");

  // Stop: the setting goes back to direct, the core ends.
  EXPECT_EQ(call("stop"), kTrue);
  EXPECT_TRUE(event("Terminal|")) << trace();
  EXPECT_EQ(proxy("", "mode"), "'none'");

  // The device identity and the library's build text.
  const auto did = call("did");
  ASSERT_TRUE(std::holds_alternative<MethodSuccess>(did));
  const auto* id = std::get<MethodSuccess>(did).value.get<std::string>();
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->starts_with("bios") || id->starts_with("regs") || id->starts_with("uuid")) << *id;
  const auto echeck = call("echeck");
  ASSERT_TRUE(std::holds_alternative<MethodSuccess>(echeck));
  EXPECT_NE(std::get<MethodSuccess>(echeck).value.get<std::string>()->find('|'), std::string::npos);
  const auto extra = call("extra");
  ASSERT_TRUE(std::holds_alternative<MethodSuccess>(extra));
  EXPECT_EQ(std::get<MethodSuccess>(extra).value.get<std::string>()->size(), 64u);
  EXPECT_EQ(call("Stop"), MethodResult(channel::MethodNotImplemented{}));
}

}  // namespace
}  // namespace tarnix::test
