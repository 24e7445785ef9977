// A multi-line text field that takes at most a given number of characters,
// with the count under it ("12/600").
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

class QLabel;

namespace tarnix::ui {

class CountedTextEdit : public QWidget {
  Q_OBJECT

 public:
  // lines: the field's height in lines, from least to most.
  CountedTextEdit(int maxLength, int minLines, int maxLines, QWidget* parent = nullptr);

  QPlainTextEdit* edit() const { return edit_; }
  QLabel* counter() const { return counter_; }
  QString text() const { return edit_->toPlainText(); }
  void setText(const QString& text) { edit_->setPlainText(text); }
  void setHint(const QString& hint) { edit_->setPlaceholderText(hint); }
  int maxLength() const { return maxLength_; }

 signals:
  // After every change, once the text is within the limit.
  void textChanged(const QString& text);

 private:
  void changed();
  void fitHeight();

  QPlainTextEdit* edit_;
  QLabel* counter_;
  int maxLength_;
  int minLines_;
  int maxLines_;
};

}  // namespace tarnix::ui
