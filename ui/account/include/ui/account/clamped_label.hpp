// Plain text over at most a given number of lines: wrapped at word
// boundaries to the label's width, the last line ending in an ellipsis where
// the text goes on.
#pragma once

#include <QLabel>
#include <QString>

namespace tarnix::ui {

class ClampedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

  const QString& fullText() const { return full_; }
  // The lines shown at a width, joined with "\n".
  QString clampedText(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString full_;
  int maxLines_;
};

}  // namespace tarnix::ui
