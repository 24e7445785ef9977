// The shell's main window: it hosts the UI application's view, installs the
// bridge and the event channel, relays event lines to the UI thread, asks the
// exit question on close and owns the tray icon.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QSize>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "channel/messenger.hpp"
#include "shell/shell_calls.hpp"
#include "shell/tray_icon.hpp"

namespace tarnix::shell {

inline const QString kWindowTitle = QStringLiteral("TarNix");
inline constexpr QPoint kWindowOrigin{10, 10};
inline constexpr QSize kWindowSize{1280, 720};

// Tray menu commands.
inline constexpr int ID_TRAY_EXIT = 1002;
inline constexpr int ID_TRAY_SHOW = 1003;

class MainWindow;
// The one main window, for the event callback on the library's thread.
extern std::atomic<MainWindow*> current_main_window;

// Makes the UI's view for the window; null when it cannot.
using ViewFactory = std::function<QWidget*(
    channel::Messenger&, const std::vector<std::string>& arguments, QWidget* parent)>;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `arguments`: the program's arguments after its path, for the UI application.
  MainWindow(const ShellCalls& calls, std::vector<std::string> arguments);
  MainWindow(const ShellCalls& calls, std::vector<std::string> arguments, ViewFactory make_view);
  ~MainWindow() override;

  // Sets the title, origin and size (in device-independent pixels; Qt scales
  // them to the screen), then runs on_create. False when the UI view could not
  // be made; the program then ends with code 1.
  bool create(const QString& title, QPoint origin, QSize size);

  channel::Messenger& messenger() { return messenger_; }
  TrayIcon& tray() { return tray_; }

  // A command of the tray menu; other identifiers do nothing.
  void tray_command(int id);
  // The end of the desktop session (SIGTERM): the service is told to exit and
  // the proxy setting goes back to direct; the program then ends with code 0.
  void end_session();
  // Opens the exit question modally and acts on the answer.
  void ask_exit();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool on_create();
  void exit_application();
  void run_in_background();

  const ShellCalls& calls_;
  std::vector<std::string> arguments_;
  ViewFactory make_view_;
  channel::Messenger messenger_;
  TrayIcon tray_;
};

}  // namespace tarnix::shell
