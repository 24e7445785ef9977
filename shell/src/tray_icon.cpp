/*
 * Keeps the menu for the object's whole life and the icon only between add() and remove(). Menu
 * entries and clicks on the icon both reach the owner as command ids through on_command_.
 */
#include "shell/tray_icon.hpp"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/app_icon.hpp"
#include "shell/main_window.hpp"

namespace tarnix::shell {

TrayIcon::TrayIcon(std::function<void(int)> on_command)
    : on_command_(std::move(on_command)), menu_(std::make_unique<QMenu>()) {
  connect(menu_->addAction(QStringLiteral("控制台")), &QAction::triggered, this,
          [this] { on_command_(ID_TRAY_SHOW); });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("退出")), &QAction::triggered, this,
          [this] { on_command_(ID_TRAY_EXIT); });
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool TrayIcon::add() {
  if (icon_ || !available()) return false;
  icon_ = std::make_unique<QSystemTrayIcon>(app_icon());
  icon_->setToolTip(QStringLiteral("TarNix"));
  // The icon does not own the menu, so the menu survives remove() and serves the next add().
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // A plain click; other activations are ignored here.
            if (reason == QSystemTrayIcon::Trigger) on_command_(ID_TRAY_SHOW);
          });
  icon_->show();
  return true;
}

void TrayIcon::remove() {
  // May run inside the menu's own exit action, which is unharmed because menu_ stays.
  icon_.reset();
}

bool TrayIcon::shown() const {
  return icon_ != nullptr;
}

}  // namespace tarnix::shell
