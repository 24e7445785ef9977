// A login against the test backend hands its Setup through the shell and
// tarnixffi to the real service (system mode's test bed, in namespaces): the
// service takes it, and a line of the account then starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "backend_peer.hpp"
#include "desktop_session.hpp"
#include "fake_calls.hpp"
#include "shell/event_channel.hpp"
#include "shell/main_window.hpp"
#include "system_mode_fixture.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/flows/login_flows.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::test {
namespace {

using ui::LimitDialog;

// Keeps string events and ignores others. It holds a reference, so the vector must outlive the
// sink.
class LineSink : public channel::EventSink {
 public:
  explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}
  void success(const channel::ChannelValue& event) override {
    if (const auto* line = event.get<std::string>()) lines_.push_back(*line);
  }

 private:
  std::vector<std::string>& lines_;
};

// The login form's side: what the flow shows, kept for failure messages.
class FormUi : public ui::LoginUi {
 public:
  std::vector<std::string> shown;
  bool pageShown() const override { return true; }
  void loading(const QString& text, bool, bool) override { shown.push_back(text.toStdString()); }
  void error(const QString& text) override { shown.push_back(text.toStdString()); }
  void closeOverlay() override {}
  QCoro::Task<void> limitDialog(LimitDialog) override {
    shown.push_back("dialog");
    co_return;
  }
  // Does not call proceed, so a 201 registration would stop here; the test logs in with a password
  // instead.
  QCoro::Task<void> deviceRegisteredDialog(std::function<QCoro::Task<void>()>) override {
    co_return;
  }
  void markNoToken() override {}
  void markRequestFailed() override {}
  void openLogin() override {}
  void clearPassword() override {}
};

// Puts a running service, a desktop session and the shell's main window around the test backend,
// so that a setup travels the whole way from the flow to the service.
class LoginSetup : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    // Returning from the base SetUp does not end this one: after a skip or a fatal failure it has
    // to stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    ui::Preferences::use_file((dir_ / "prefs.ini").string());
    desktop_ = std::make_unique<DesktopSession>();
    // The service runs before its pipe path is put into the environment, and the window is created
    // after that, so whatever the window starts can find the pipe.
    service_ = std::make_unique<ServiceProcess>(dir_ / "svc", A().name());
    ASSERT_TRUE(service_->start({{"TARNIX_SETTINGS_DIR", (dir_ / "settings").string()}}))
        << service_->stderr_text();
    ::setenv("TARNIX_PIPE", service_->pipe_path().c_str(), 1);
    window_ = std::make_unique<shell::MainWindow>(
        shell::ShellCalls::real(), std::vector<std::string>{}, shell::test::plain_view);
    ASSERT_TRUE(window_->create(shell::kWindowTitle, shell::kWindowOrigin, shell::kWindowSize));
    // Registered before any login, so the events of the line started later are recorded from the
    // first.
    ASSERT_TRUE(
        window_->messenger().listen(channel::kEventChannel, std::make_unique<LineSink>(lines_)));
    auto& g = ui::AppGlobals::get();
    g = ui::AppGlobals{};
    g.currentApiHost = backend_.url();
    g.resolver1 = ui::test::deadHostUrl();
    g.resolver2 = ui::test::deadHostUrl();
    g.channel = "OFFICIAL";
  }

  void TearDown() override {
    // The window goes first, while lines_ still exists: lines_ is declared after window_ and would
    // otherwise be destroyed before it, leaving the sink's reference dangling.
    window_.reset();
    desktop_.reset();
  }

  // Lines stay in lines_ after a match, so an event that arrived earlier is found at once; nullopt
  // means none came within 20 seconds.
  std::optional<std::string> event(const std::string& prefix) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20'000) {
      for (const auto& line : lines_)
        if (line.rfind(prefix, 0) == 0) return line;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return std::nullopt;
  }

  ui::test::BackendPeer backend_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<shell::MainWindow> window_;
  std::vector<std::string> lines_;
};

TEST_F(LoginSetup, APasswordLoginConfiguresTheServiceAndItsLineStarts) {
  channel::Messenger& messenger = window_->messenger();
  ui::BridgeClient bridge(messenger);
  ui::SessionStore session;
  ui::LinesStore lines;
  ui::SettingsStore settings;
  ui::AnnouncementStore announcements;
  ui::PageContext context{bridge,   ui::resolveAppLocale(std::vector<std::string>{"en"}),
                          session,  lines,
                          settings, announcements};
  // The environment's rule files and GeoIP database, as the splash prepares them.
  ASSERT_TRUE(ui::prepareSplash(settings));

  ::testing::internal::CaptureStderr();
  FormUi form;
  QCoro::waitFor(ui::submitLogin(form, context, "a@b.test", "secret-pw"));
  // Taken before the first assertion, which could leave the test with the capture still on.
  const std::string library_errors = ::testing::internal::GetCapturedStderr();
  // A user in the session shows only that the backend accepted the login, since completeLogin
  // fills the session before it calls setup; the two log checks that follow cover setup itself.
  ASSERT_TRUE(session.user().has_value()) << ::testing::PrintToString(form.shown);
  // The service answered Setup with 0: the library says nothing, the service
  // logs no setup failure.
  EXPECT_EQ(library_errors.find("setup failed"), std::string::npos) << library_errors;
  EXPECT_EQ(service_->log_text().find("[setup]"), std::string::npos) << service_->log_text();

  // A line whose settings are sealed with the account's secret starts.
  const std::string secret = session.secret().value_or("");
  // value_or gives an empty text when there is no secret, and this check stops the test before a
  // link is sealed with it.
  ASSERT_EQ(secret.size(), 32u);
  channel::ChannelMap start;
  start.emplace("outbound", record_json(link_of(ss_settings(), secret)));
  const auto started = bridge.call("start_system", channel::ChannelValue(std::move(start)));
  EXPECT_EQ(started, channel::MethodResult(channel::MethodSuccess{true}));
  // The reply and the event are checked separately: the reply is the call's own result, while the
  // event arrives through the sink as the loop turns.
  EXPECT_TRUE(event("Started|")) << service_->log_text() << service_->stderr_text();
  EXPECT_EQ(bridge.call("stop"), channel::MethodResult(channel::MethodSuccess{true}));
  EXPECT_TRUE(event("Terminal|")) << service_->log_text();
}

}  // namespace
}  // namespace tarnix::test
