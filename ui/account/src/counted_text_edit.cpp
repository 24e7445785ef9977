#include "ui/account/counted_text_edit.hpp"

#include <QLabel>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

namespace tarnix::ui {

CountedTextEdit::CountedTextEdit(int maxLength, int minLines, int maxLines, QWidget* parent)
    : QWidget(parent),
      edit_(new QPlainTextEdit(this)),
      counter_(new QLabel(this)),
      maxLength_(maxLength),
      minLines_(minLines),
      maxLines_(std::max(minLines, maxLines)) {
  edit_->setObjectName(QStringLiteral("countedEdit"));
  edit_->setTabChangesFocus(true);
  // Drawn by the style sheet: the style's own frame loses its right and
  // bottom edges under the viewport at fractional scales.
  edit_->setStyleSheet(
      QStringLiteral("QPlainTextEdit#countedEdit { background: white; border: 1px solid #b4bcc6;"
                     " border-radius: 4px; padding: 2px; }"
                     "QPlainTextEdit#countedEdit:focus { border-color: #3d7bf2; }"));
  counter_->setObjectName(QStringLiteral("lengthCounter"));
  counter_->setAlignment(Qt::AlignRight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(edit_);
  column->addWidget(counter_);
  connect(edit_, &QPlainTextEdit::textChanged, this, &CountedTextEdit::changed);
  changed();
}

void CountedTextEdit::changed() {
  QString text = edit_->toPlainText();
  if (text.size() > maxLength_) {
    // A paste past the limit keeps its first characters, as a one-line
    // field's maximum length does.
    text.truncate(maxLength_);
    const QSignalBlocker quiet(edit_);
    edit_->setPlainText(text);
    edit_->moveCursor(QTextCursor::End);
  }
  counter_->setText(QStringLiteral("%1/%2").arg(text.size()).arg(maxLength_));
  fitHeight();
  emit textChanged(text);
}

void CountedTextEdit::fitHeight() {
  // The field grows with its lines between the least and the most.
  const int lines = std::clamp(edit_->document()->lineCount(), minLines_, maxLines_);
  const int frame =
      2 * edit_->frameWidth() + static_cast<int>(edit_->document()->documentMargin()) * 2;
  edit_->setFixedHeight(lines * edit_->fontMetrics().lineSpacing() + frame + 4);
}

}  // namespace tarnix::ui
