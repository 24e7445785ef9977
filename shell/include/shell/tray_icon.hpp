// The icon in the desktop's notification area while the window runs in the
// background: a left click shows the window, its menu shows it ("控制台") or
// exits ("退出"). Desktops without a tray (and Xvfb) have none: adding then
// fails and the program goes on without it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tarnix::shell {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // `on_command` receives ID_TRAY_SHOW or ID_TRAY_EXIT.
  explicit TrayIcon(std::function<void(int)> on_command);
  ~TrayIcon() override;

  static bool available();

  // False when a tray is missing or the icon is already shown (it stays one).
  bool add();
  void remove();
  bool shown() const;

  // The menu's entries, for tests on desktops without a tray.
  QMenu* menu() const { return menu_.get(); }

 private:
  std::function<void(int)> on_command_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace tarnix::shell
