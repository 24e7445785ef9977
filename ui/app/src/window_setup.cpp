/*
 * Gives the top-level window its starting size, position and white background, then shows and
 * focuses it; a null window is ignored.
 */
#include "ui/app/window_setup.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

namespace tarnix::ui {

void setupMainWindow(QWidget* window) {
  if (window == nullptr) return;
  window->setWindowState(Qt::WindowNoState);
  window->setMinimumSize(460, 640);
  window->resize(960, 720);
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect frame(QPoint(0, 0), window->size());
    // With an available area of 1920 by 1080 at the origin, the window's corner lands at (480,
    // 180).
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, Qt::white);
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  window->show();
  window->activateWindow();
  window->setFocus();
}

}  // namespace tarnix::ui
