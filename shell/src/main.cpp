// tarnix: the desktop shell. One instance per user; it hosts the UI in its
// main window and carries the UI's calls to the service and the service's
// events back.
#include <QApplication>

#include "shell/arguments.hpp"
#include "shell/main_window.hpp"
#include "shell/session_end.hpp"
#include "shell/shell_calls.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace tarnix::shell;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarnix"));
  QApplication::setApplicationVersion(QStringLiteral("3.0.0"));
  // The installed menu entry's name: desktops match the window to its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("tarnix"));
  // Hiding the window into the tray must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  // From the start: a session that ends while the window is made still
  // reaches end_session once the loop runs.
  SessionEndWatcher session;

  SingleInstance instance(SingleInstance::runtime_folder());
  switch (instance.acquire()) {
    case SingleInstance::Outcome::other_shown:
      return 1;
    case SingleInstance::Outcome::other_starting:
      return 0;
    case SingleInstance::Outcome::first:
      break;
  }

  int code = 1;
  {
    MainWindow window(ShellCalls::real(), command_line_arguments(argc, argv));
    if (window.create(kWindowTitle, kWindowOrigin, kWindowSize)) {
      instance.serve([&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
      });
      QObject::connect(&session, &SessionEndWatcher::ended, &window, &MainWindow::end_session);
      code = QApplication::exec();
    }
  }
  return code;
}
