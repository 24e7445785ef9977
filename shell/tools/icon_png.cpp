// Writes the window's icon as a PNG of the given size, for the installed
// menu entry: tarnix_icon_png FILE SIZE (run offscreen at build time).
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "shell/app_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SIZE\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int size = std::atoi(argv[2]);
  const QPixmap pixmap = tarnix::shell::app_icon().pixmap(size, size);
  if (pixmap.width() != size || !pixmap.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not write a %dx%d icon to %s\n", size, size, argv[1]);
    return 1;
  }
  return 0;
}
