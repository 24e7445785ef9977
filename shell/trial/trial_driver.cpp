// The local trial without a person: the desktop program's window with the
// real UI and the real calls to the service, driven through the steps a
// person takes (log in, probe and pick the line, connect, fetch the trial site through
// the local proxy port, disconnect), with a screenshot of each step. Exits 0
// only when every step was seen to work; otherwise it says which step failed.
//
//   tarnix_trial_driver --shots DIR --email E --password P --fetch SITE_URL/
//                       [--mode system|tun]
//
// Run by scripts/lib/local_trial inside the trial's namespace, under Xvfb.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "shell/main_window.hpp"
#include "shell/shell_calls.hpp"
#include "ui/app/ui_app.hpp"
#include "ui/connection/connect_page.hpp"
#include "ui/connection/line_widgets.hpp"
#include "ui/pages/account_form_page.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/welcome_page.hpp"
#include "ui/state/connection_status.hpp"

namespace {

using namespace tarnix;

// The size of the site's file.bin (the trial script writes it).
constexpr qsizetype kSiteFileBytes = 2'000'000;

bool waitUntil(const std::function<bool()>& done, int millis) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < millis)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

class Trial {
 public:
  Trial(std::map<std::string, std::string> options, shell::MainWindow& window)
      : options_(std::move(options)), window_(window) {}

  int run() {
    if (!step("the UI starts", [this] { return started(); })) return 1;
    if (!step("the welcome page offers its buttons", [this] { return welcome(); })) return 1;
    shot("1-welcome");
    if (!step("the trial user logs in and sees the line", [this] { return logIn(); })) return 1;
    if (!step("the line's delay is measured through it", [this] { return probe(); })) return 1;
    shot("2-lines");
    if (!step("a tap on the line connects", [this] { return connectLine(); })) return 1;
    if (!step("the trial site loads through the product", [this] { return fetch(); })) return 1;
    if (!step("the traffic shows on the page", [this] { return trafficShows(); })) return 1;
    shot("3-connected");
    if (!step("a second tap disconnects", [this] { return disconnect(); })) return 1;
    shot("4-idle");
    std::printf("trial: every step worked\n");
    return 0;
  }

 private:
  bool step(const char* name, const std::function<bool()>& action) {
    const bool ok = action();
    std::printf("trial: %s: %s\n", name, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok;
  }

  void shot(const std::string& name) {
    QApplication::processEvents();
    const QString file = QDir(QString::fromStdString(options_["--shots"]))
                             .filePath(QString::fromStdString(name + ".png"));
    if (!window_.grab().toImage().save(file))
      std::printf("trial: could not write %s\n", qPrintable(file));
  }

  ui::UiApp* app() const { return window_.findChild<ui::UiApp*>(); }
  ui::Navigator& navigator() const { return app()->navigator(); }
  ui::ConnectionStatusModel& status() const { return *app()->context().status; }

  bool started() {
    return waitUntil([this] { return app() != nullptr && app()->started(); }, 20'000);
  }

  bool welcome() {
    return waitUntil(
        [this] {
          auto* page = qobject_cast<ui::WelcomePage*>(navigator().currentPage());
          return page != nullptr && page->showEntryButtons();
        },
        20'000);
  }

  // The user guide and other notices of a first login are read and closed.
  void closeNotices() {
    for (ui::AlertDialog* dialog : window_.findChildren<ui::AlertDialog*>()) {
      if (dialog->isOpen() && dialog->button() != nullptr) dialog->button()->click();
    }
    QApplication::processEvents();
  }

  bool logIn() {
    navigator().push("/login");
    auto* form = qobject_cast<ui::AccountFormPage*>(navigator().currentPage());
    if (form == nullptr) return false;
    form->emailField()->setText(QString::fromStdString(options_["--email"]));
    form->passwordField()->setText(QString::fromStdString(options_["--password"]));
    form->submitButton()->click();
    const bool home = waitUntil(
        [this] {
          return navigator().currentLocation() == "/desktop_home" &&
                 navigator().currentPage()->findChild<ui::LineRow*>() != nullptr;
        },
        30'000);
    if (!home) return false;
    waitUntil([] { return false; }, 500);  // the guide opens once the page is shown
    closeNotices();
    return true;
  }

  // The group's probe button: the service asks the trial's probe host
  // through the line, and the delay comes back as a Ping event.
  bool probe() {
    auto* button = navigator().currentPage()->findChild<QToolButton*>("probeButton");
    if (button == nullptr) return false;
    button->click();
    ui::LinesStore& lines = app()->context().lines;
    return waitUntil(
        [&lines] {
          return std::any_of(lines.delays.begin(), lines.delays.end(),
                             [](const auto& delay) { return delay.second > 0; });
        },
        15'000);
  }

  bool connectLine() {
    auto* row = navigator().currentPage()->findChild<ui::LineRow*>();
    if (row == nullptr) return false;
    if (tun()) app()->context().settings.runMode = ui::WindowsRunMode::Tun;
    row->tap();
    closeNotices();
    return waitUntil([this] { return status().status() == ui::TarnixStatus::Connected; }, 30'000);
  }

  // The site's page, then a file of it large enough to show in the figures.
  bool fetch() {
    const QString site = QString::fromStdString(options_["--fetch"]);
    const QByteArray page = curl(site);
    const QByteArray file = curl(site + QStringLiteral("file.bin"));
    std::printf("trial: fetched the page (%lld bytes) and file.bin (%lld bytes)\n",
                static_cast<long long>(page.size()), static_cast<long long>(file.size()));
    return page.contains("tarnix trial site") && file.size() >= kSiteFileBytes;
  }

  bool tun() { return options_["--mode"] == "tun"; }

  // The body curl got through the local SOCKS port (in TUN mode: straight,
  // through the adapter's routes); empty when it failed.
  QByteArray curl(const QString& url) {
    QStringList arguments{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                          QStringLiteral("20")};
    if (!tun())
      arguments << QStringLiteral("--socks5-hostname") << QStringLiteral("127.0.0.1:1086");
    arguments << url;
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    if (!waitUntil([&curl] { return curl.state() == QProcess::NotRunning; }, 30'000)) return {};
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) return {};
    return curl.readAllStandardOutput();
  }

  bool trafficShows() {
    const bool counted = waitUntil(
        [this] {
          ui::ConnectPage* page = connectPage();
          return status().rx() > 0 && page != nullptr &&
                 !page->receiveLabel()->text().endsWith(QStringLiteral(" 0 K"));
        },
        15'000);
    if (!counted) return false;
    waitUntil([] { return false; }, 2'100);  // the run time counts on
    return true;
  }

  ui::ConnectPage* connectPage() const {
    return navigator().currentPage()->findChild<ui::ConnectPage*>();
  }

  bool disconnect() {
    ui::ConnectPage* page = connectPage();
    if (page == nullptr) return false;
    page->connectButton()->click();
    return waitUntil([this] { return status().status() == ui::TarnixStatus::Idle; }, 15'000);
  }

  std::map<std::string, std::string> options_;
  shell::MainWindow& window_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarnix"));
  QApplication::setApplicationVersion(QStringLiteral("3.0.0"));
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2)
    options[argv[i]] = argv[i + 1];
  for (const char* needed : {"--shots", "--email", "--password", "--fetch"}) {
    if (!options.contains(needed)) {
      std::fprintf(stderr, "usage: %s --shots DIR --email E --password P --fetch URL\n", argv[0]);
      return 2;
    }
  }
  tarnix::shell::MainWindow window(tarnix::shell::ShellCalls::real(), {});
  if (!window.create(tarnix::shell::kWindowTitle, tarnix::shell::kWindowOrigin,
                     tarnix::shell::kWindowSize)) {
    std::fprintf(stderr, "trial: the window could not be made\n");
    return 1;
  }
  return Trial(std::move(options), window).run();
}
