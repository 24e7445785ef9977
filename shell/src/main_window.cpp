/*
 * Ties the UI's view, the messenger and the tray icon together and decides how the program ends.
 * Closing the window only asks; the answer ends the process or hides the window. The three ways
 * out (dialog, tray menu, end of session) all call service_exit, then clear the system proxy, then
 * remove the icon, and differ in how they stop the program.
 */
#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <cstdio>

#include "shell/app_icon.hpp"
#include "shell/bridge.hpp"
#include "shell/event_channel.hpp"
#include "shell/exit_dialog.hpp"
#include "shell/ui_host.hpp"

namespace tarnix::shell {

// Read by on_native_event to find the window to post to; null while there is none.
std::atomic<MainWindow*> current_main_window{nullptr};

MainWindow::MainWindow(const ShellCalls& calls, std::vector<std::string> arguments)
    : MainWindow(calls, std::move(arguments), create_ui_view) {}

MainWindow::MainWindow(const ShellCalls& calls, std::vector<std::string> arguments,
                       ViewFactory make_view)
    : calls_(calls),
      arguments_(std::move(arguments)),
      make_view_(std::move(make_view)),
      tray_([this](int id) { tray_command(id); }) {
  current_main_window.store(this, std::memory_order_release);
}

MainWindow::~MainWindow() {
  MainWindow* self = this;
  // Clears the pointer only if it still names this window, so one constructed later keeps its
  // place.
  current_main_window.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // The UI's view goes while the messenger it uses still exists.
  delete takeCentralWidget();
  // The sink sits in a static slot and would otherwise outlive the window.
  drop_event_sink();
}

bool MainWindow::create(const QString& title, QPoint origin, QSize size) {
  setWindowTitle(title);
  setWindowIcon(app_icon());
  setGeometry(QRect(origin, size));
  return on_create();
}

bool MainWindow::on_create() {
  // Made before ipc_start, so a failed view makes create() return false with nothing started.
  QWidget* view = make_view_ ? make_view_(messenger_, arguments_, this) : nullptr;
  if (view == nullptr) return false;
  calls_.ipc_start();
  register_bridge_channel(messenger_, calls_);
  register_event_channel(messenger_, calls_);
  setCentralWidget(view);
  show();
  return true;
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == NativeEvent::kType) {
    deliver_native_event(static_cast<NativeEvent*>(event)->text);
    return true;
  }
  return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing never ends the program by itself: it asks.
  event->ignore();
  ask_exit();
}

void MainWindow::ask_exit() {
  ExitDialog dialog(this, TrayIcon::available());
  switch (dialog.exec()) {
    case IDC_EXIT_APP:
      return exit_application();
    case IDC_RUN_BACKGROUND:
      return run_in_background();
    default:
      return;
  }
}

void MainWindow::exit_application() {
  std::fputs("call service exit", stdout);
  std::fflush(stdout);
  calls_.service_exit();
  calls_.clear_system_proxy();
  tray_.remove();
  // The real terminate ends the process at once without running destructors, which is why the icon
  // is removed explicitly before it.
  calls_.terminate(0);
}

void MainWindow::run_in_background() {
  // Added once: a second "run in the background" keeps the one icon.
  tray_.add();
  hide();
}

void MainWindow::tray_command(int id) {
  switch (id) {
    case ID_TRAY_SHOW:
      show();
      return;
    case ID_TRAY_EXIT:
      calls_.service_exit();
      calls_.clear_system_proxy();
      tray_.remove();
      hide();
      // Unlike terminate, this leaves the event loop, so main returns normally and the window is
      // destroyed.
      QCoreApplication::exit(0);
      return;
    default:
      return;
  }
}

// Runs on SessionEndWatcher::ended and asks nothing. If the exit dialog is open, exit(0) ends its
// nested loop too.
void MainWindow::end_session() {
  calls_.service_exit();
  calls_.clear_system_proxy();
  tray_.remove();
  QCoreApplication::exit(0);
}

}  // namespace tarnix::shell
