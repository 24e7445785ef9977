/*
 * Draws one line of text that ends in an ellipsis when the widget is too narrow for it. The full
 * text is kept and the cut is worked out from the current width at each paint, so a resize needs
 * no extra step.
 */
#include "ui/pages/elided_label.hpp"

#include <QPainter>

namespace tarnix::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  // Ignored lets a layout make the label narrower than sizeHint(), and only then is the text cut.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

void ElidedLabel::setColor(const QColor& color) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, color);
  setPalette(palette);
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text_, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace tarnix::ui
