// The connect path through the whole product: the login form against the
// test backend, the Setup through the real shell and tarnixffi to the real
// service (system mode's test bed, in namespaces), the line list with the
// line the backend served, a tap, the pre-connect checks, the connect page
// starting the line, traffic through the local port showing on the page, and
// a second tap that stops it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "backend_peer.hpp"
#include "desktop_session.hpp"
#include "fake_calls.hpp"
#include "shell/main_window.hpp"
#include "system_mode_fixture.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/home_page.hpp"
#include "ui/connection/line_widgets.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/flows/account_forms.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/pages/account_form_page.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/connection_status.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::test {
namespace {

template <class Done>
bool waitFor(Done done, int millis = 30'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < millis)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

class ConnectPath : public SystemMode {
 protected:
  void SetUp() override {
    SystemMode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ui::Preferences::use_file((dir_ / "prefs.ini").string());
    desktop_ = std::make_unique<DesktopSession>();
    service_ = std::make_unique<ServiceProcess>(dir_ / "svc", A().name());
    ASSERT_TRUE(service_->start({{"TARNIX_SETTINGS_DIR", (dir_ / "settings").string()}}))
        << service_->stderr_text();
    ::setenv("TARNIX_PIPE", service_->pipe_path().c_str(), 1);
    window_ = std::make_unique<shell::MainWindow>(
        shell::ShellCalls::real(), std::vector<std::string>{}, shell::test::plain_view);
    ASSERT_TRUE(window_->create(shell::kWindowTitle, shell::kWindowOrigin, shell::kWindowSize));
    auto& g = ui::AppGlobals::get();
    g = ui::AppGlobals{};
    g.currentApiHost = backend_.url();
    g.resolver1 = ui::test::deadHostUrl();
    g.resolver2 = ui::test::deadHostUrl();
    g.channel = "OFFICIAL";
  }

  void TearDown() override {
    window_.reset();
    desktop_.reset();
  }

  ui::test::BackendPeer backend_;
  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<shell::MainWindow> window_;
};

TEST_F(ConnectPath, LogInTapTheServedLineConnectCarryTrafficAndStop) {
  // The backend serves one line with the plain Shadowsocks settings of the
  // test bed; it seals them with the account's secret itself.
  const nlohmann::json node = {
      {"id", kLineId},      {"node_name", "E2E line"},   {"country", "us"},
      {"nodetype", "Test"}, {"settings", ss_settings()}, {"bandwidth", 10240},
      {"bear", 0},          {"feature", "udp"}};
  backend_.control("/lines", {{"share_node", {node}}, {"quick_node", kLineId}});

  channel::Messenger& messenger = window_->messenger();
  ui::BridgeClient bridge(messenger);
  ui::SessionStore session;
  ui::LinesStore lines;
  ui::SettingsStore settings;
  ui::AnnouncementStore announcements;
  ui::ConnectionStatusModel status(bridge, ui::lineDelayCallback(lines),
                                   ui::sessionTrafficCallback(session));
  ui::PageContext context{bridge,   ui::resolveAppLocale(std::vector<std::string>{"en"}),
                          session,  lines,
                          settings, announcements};
  context.status = &status;
  ASSERT_TRUE(ui::prepareSplash(settings));
  QWidget root;
  root.resize(960, 720);
  ui::AppPages pages;
  pages.byPath["/login"] = ui::buildLoginPage;
  pages.byPath["/desktop_home"] = ui::buildDesktopHomePage;
  pages.connect = ui::buildConnectPage;
  ui::Navigator navigator(
      context, ui::buildAppRoutes(std::move(pages)),
      {.lineConnected = [&status] { return status.status() == ui::TarnixStatus::Connected; },
       .currentTag = [&status]() -> std::optional<std::string> {
         if (const auto& request = status.currentRequest()) return request->tag;
         return std::nullopt;
       }},
      &root);
  navigator.resize(960, 720);
  ui::Overlay overlay(&root);
  context.overlay = &overlay;
  root.show();

  // Log in with the form.
  navigator.go("/login");
  auto* form = qobject_cast<ui::AccountFormPage*>(navigator.currentPage());
  ASSERT_NE(form, nullptr);
  form->emailField()->setText("user@example.test");
  form->passwordField()->setText("secret1");
  form->submitButton()->click();
  ASSERT_TRUE(waitFor([&] { return navigator.currentLocation() == "/desktop_home"; }))
      << navigator.currentLocation() << " " << overlay.text().toStdString();
  EXPECT_EQ(service_->log_text().find("[setup]"), std::string::npos) << service_->log_text();

  // The list fetched on first show holds the served line; a tap opens it.
  auto* home = qobject_cast<ui::DesktopHomePage*>(navigator.currentPage());
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(waitFor([&] { return home->lines()->findChild<ui::LineRow*>() != nullptr; }));
  home->lines()->findChild<ui::LineRow*>()->tap();
  ASSERT_TRUE(navigator.currentLocation().starts_with("/tarnix?type=share&auto=true"));

  // The page starts the line; the service's Started makes it Connected.
  ASSERT_TRUE(waitFor([&] { return status.status() == ui::TarnixStatus::Connected; }))
      << service_->log_text() << service_->stderr_text();
  auto* page = navigator.currentPage()->findChild<ui::ConnectPage*>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->connectLabel()->text(), "connected");

  // Traffic through the local port shows in the page's figures.
  const std::string body =
      fetch(A(), dir_ / "out.bin", "--socks5-hostname " + kSocksProxy, kOriginByName + "/file.bin");
  EXPECT_EQ(body.size(), kFileSize);
  EXPECT_TRUE(waitFor([&] { return status.rx() > 0; }, 15'000)) << service_->log_text();
  EXPECT_NE(page->receiveLabel()->text(), "Receive 0 K");

  // A second tap stops it.
  page->connectButton()->click();
  EXPECT_EQ(status.status(), ui::TarnixStatus::DisConnecting);
  EXPECT_TRUE(waitFor([&] { return status.status() == ui::TarnixStatus::Idle; }));
  EXPECT_FALSE(page->connectLabel()->isVisible());
}

}  // namespace
}  // namespace tarnix::test
