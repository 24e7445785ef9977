/*
 * Turns an icon code point into a square pixmap, drawn with the Material Icons font or, without
 * it, with an ordinary symbol from a table. Results stay in a static cache for the life of the
 * process; it is shared by all callers and has no lock, so calls belong on the GUI thread.
 */
#include "ui/pages/menu_icon.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <map>

namespace tarnix::ui {

namespace {

// Symbols that stand for the Material icons when their font is missing.
QString fallbackSymbol(char32_t codePoint) {
  // Keys need 32 bits because some, such as 0xF0555, lie above 0xFFFF, while each symbol fits one
  // QChar. An unlisted code point becomes a bullet.
  static const std::map<char32_t, char16_t> kSymbols{
      {0xE319, u'\u2302'}, {0xE345, u'\u2605'}, {0xE597, u'\u265B'}, {0xE621, u'\u270E'},
      {0xEF27, u'\u2709'}, {0xE241, u'\u25C6'}, {0xE6FA, u'\u2630'}, {0xE511, u'\u2702'},
      {0xE492, u'\u263A'}, {0xE491, u'\u263B'}, {0xE41A, u'\u221E'}, {0xE0B0, u'\u2709'},
      {0xE47A, u'\u2731'}, {0xE6AC, u'\u270E'}, {0xE3DB, u'\u24D8'}, {0xF0555, u'?'},
      {0xE645, u'\u00A7'}, {0xE4ED, u'\u25CE'}, {0xE6F5, u'\u2139'}, {0xE897, u'\u25A3'},
      {0xE7FE, u'\u271A'}, {0xE88A, u'\u2302'}, {0xE7FD, u'\u263A'}, {0xE87F, u'\u270D'},
      {0xE7EF, u'\u263B'}, {0xE879, u'\u2716'}, {0xE923, u'\u21BB'}, {0xE853, u'\u263A'},
      {0xE5D5, u'\u21BB'}, {0xE145, u'+'},      {0xE5CD, u'\u2715'}, {0xE163, u'\u27A4'},
      {0xE311, u'\u260E'}, {0xF018, u'\u2709'}, {0xF244, u'\u25CE'}, {0xF067A, u'\u2708'},
      {0xF66C, u'\u2750'},
  };
  const auto found = kSymbols.find(codePoint);
  return QString(QChar(found == kSymbols.end() ? u'\u2022' : found->second));
}

bool haveMaterialFont() {
  // Looked up once, for the first icon drawn. A font registered later goes unnoticed, so it has to
  // be loaded before that.
  static const bool have = QFontDatabase::families().contains(QStringLiteral("Material Icons"));
  return have;
}

}  // namespace

QPixmap menuIconPixmap(char32_t codePoint, bool mirrored, const QColor& color, int size) {
  // Every page builds its own menu: draw each icon once.
  static QHash<QString, QPixmap> drawn;
  const bool flip = mirrored && QGuiApplication::isRightToLeft();
  // The key holds what affects the drawing. It uses flip rather than mirrored, so a change of
  // layout direction gets its own image while icons that never flip are shared.
  const QString key = QStringLiteral("%1/%2/%3/%4")
                          .arg(static_cast<uint>(codePoint))
                          .arg(flip)
                          .arg(color.rgba())
                          .arg(size);
  if (const auto found = drawn.constFind(key); found != drawn.constEnd()) return *found;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The painter must be gone before the image is mirrored and converted, hence the inner block.
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font;
    QString text;
    if (haveMaterialFont()) {
      font = QFont(QStringLiteral("Material Icons"));
      const char32_t units[] = {codePoint};
      text = QString::fromUcs4(units, 1);
    } else {
      text = fallbackSymbol(codePoint);
    }
    // Integer arithmetic: size 22 gives a 16 pixel glyph, size 18 gives 13.
    font.setPixelSize(size * 3 / 4);
    p.setFont(font);
    p.setPen(color);
    p.drawText(image.rect(), Qt::AlignCenter, text);
  }
  if (flip) image = image.mirrored(true, false);
  const QPixmap pixmap = QPixmap::fromImage(image);
  drawn.insert(key, pixmap);
  return pixmap;
}

}  // namespace tarnix::ui
