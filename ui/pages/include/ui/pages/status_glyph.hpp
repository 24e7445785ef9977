// The small drawn symbols of the overlay and the dialogs: a turning spinner,
// an alert sign, an information sign and a tick.
#pragma once

#include <QTimer>
#include <QWidget>

namespace tarnix::ui {

class StatusGlyph : public QWidget {
  Q_OBJECT

 public:
  enum class Shape { Spinner, Alert, Info, Success };

  explicit StatusGlyph(Shape shape, int size = 40, QWidget* parent = nullptr);

  Shape shape() const { return shape_; }
  void setShape(Shape shape);
  // Whether the spinner is turning (only while shown).
  bool spinning() const { return turn_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateTurning();

  Shape shape_;
  int angle_ = 0;
  QTimer turn_;  // drives the spinner; stopped whenever the glyph is hidden
};

}  // namespace tarnix::ui
