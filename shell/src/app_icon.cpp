/*
 * Paints a white bold letter on a blue rounded square once per size, so each pixmap in the icon is
 * drawn for its own size, not scaled from another.
 */
#include "shell/app_icon.hpp"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace tarnix::shell {

QIcon app_icon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0xeb));
    const qreal radius = size * 0.22;
    painter.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
    QFont font;
    font.setBold(true);
    font.setPixelSize(static_cast<int>(size * 0.7));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("T"));
    // Painting has to finish before the pixmap is handed to the icon, since a pixmap should not be
    // copied while a painter is active on it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tarnix::shell
