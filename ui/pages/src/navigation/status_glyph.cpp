/*
 * Paints one of four status shapes in a fixed square, scaled to its size. The spinner is animated
 * by a timer that advances the angle and asks for a repaint. The timer runs only while the spinner
 * is the shape and the widget is visible, so the condition is checked again on each shape change,
 * show and hide.
 */
#include "ui/pages/status_glyph.hpp"

#include <QPainter>
#include <QPainterPath>

namespace tarnix::ui {

StatusGlyph::StatusGlyph(Shape shape, int size, QWidget* parent)
    : QWidget(parent), shape_(shape), turn_(this) {
  setFixedSize(size, size);
  turn_.setInterval(80);
  connect(&turn_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 80 ms each make a full turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void StatusGlyph::setShape(Shape shape) {
  shape_ = shape;
  updateTurning();
  update();
}

void StatusGlyph::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTurning();
}

void StatusGlyph::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateTurning();
}

void StatusGlyph::updateTurning() {
  if (shape_ == Shape::Spinner && isVisible()) {
    // Starting an active timer again would restart its interval and delay the next step.
    if (!turn_.isActive()) turn_.start();
  } else {
    turn_.stop();
  }
}

void StatusGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  const qreal pen = std::max<qreal>(2.0, side / 12.0);
  // Insetting by a full pen width keeps the outline inside the widget. At size 40 the pen is about
  // 3.3 and the box about 33.3 wide.
  const QRectF box(pen, pen, side - 2 * pen, side - 2 * pen);
  const QColor ink(Qt::white);
  switch (shape_) {
    case Shape::Spinner: {
      p.setPen(QPen(QColor(255, 255, 255, 60), pen));
      p.drawEllipse(box);
      p.setPen(QPen(ink, pen, Qt::SolidLine, Qt::RoundCap));
      // Qt counts arc angles in sixteenths of a degree, counterclockwise, so the negated start
      // turns the 100-degree arc clockwise.
      p.drawArc(box, -angle_ * 16, 100 * 16);
      break;
    }
    case Shape::Alert: {
      QPainterPath triangle;
      triangle.moveTo(box.center().x(), box.top());
      triangle.lineTo(box.right(), box.bottom());
      triangle.lineTo(box.left(), box.bottom());
      triangle.closeSubpath();
      p.setPen(QPen(QColor(0xf5, 0xa6, 0x23), pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(triangle);
      const qreal x = box.center().x();
      p.drawLine(QPointF(x, box.top() + box.height() * 0.35),
                 QPointF(x, box.top() + box.height() * 0.68));
      // With a round cap, a single point becomes a dot as wide as the pen.
      p.drawPoint(QPointF(x, box.top() + box.height() * 0.84));
      break;
    }
    case Shape::Info: {
      p.setPen(QPen(QColor(0x4a, 0x90, 0xe2), pen, Qt::SolidLine, Qt::RoundCap));
      p.drawEllipse(box);
      const qreal x = box.center().x();
      p.drawPoint(QPointF(x, box.top() + box.height() * 0.28));
      p.drawLine(QPointF(x, box.top() + box.height() * 0.45),
                 QPointF(x, box.top() + box.height() * 0.75));
      break;
    }
    case Shape::Success: {
      p.setPen(QPen(QColor(0x4c, 0xaf, 0x50), pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawEllipse(box);
      QPainterPath tick;
      tick.moveTo(box.left() + box.width() * 0.27, box.top() + box.height() * 0.52);
      tick.lineTo(box.left() + box.width() * 0.44, box.top() + box.height() * 0.68);
      tick.lineTo(box.left() + box.width() * 0.74, box.top() + box.height() * 0.36);
      p.drawPath(tick);
      break;
    }
  }
}

}  // namespace tarnix::ui
