/*
 * A plain-text label that shows at most a given number of lines and ends in an ellipsis when text
 * is cut. The full text stays in full_, and the label's own text is worked out from it again on
 * each resize, so a wider label regains its words. heightForWidth uses the same clamping, which
 * keeps the requested height in step with the lines shown.
 */
#include "ui/account/clamped_label.hpp"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>

namespace tarnix::ui {

namespace {

// The text's lines at the width, each paragraph wrapped on its own; stops
// once more than `enough` lines are found.
QStringList wrappedLines(const QString& text, const QFont& font, int width, int enough) {
  QStringList lines;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    if (lines.size() > enough) break;
    if (paragraph.isEmpty()) {
      // A blank paragraph counts as one line, so empty rows use up the limit too.
      lines << QString();
      continue;
    }
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  return lines;
}

}  // namespace

// A limit below 1 becomes 1, because clampedText reads the line at maxLines_ - 1.
ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), full_(text), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  // The text is already broken into lines with newlines; wrapping it again could add lines that
  // the height does not count.
  setWordWrap(false);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setText(full_);
}

QString ClampedLabel::clampedText(int width) const {
  // Without a width there is nothing to wrap to, so the full text is given.
  if (width <= 0) return full_;
  QStringList lines = wrappedLines(full_, font(), width, maxLines_);
  if (lines.size() > maxLines_) {
    // The next line's words overflow the last one, so it ends in an ellipsis.
    const QString last = lines[maxLines_ - 1] + lines[maxLines_];
    lines = lines.mid(0, maxLines_);
    lines.last() = QFontMetrics(font()).elidedText(last, Qt::ElideRight, width);
  }
  for (QString& line : lines)
    line = line.trimmed();
  return lines.join(QLatin1Char('\n'));
}

int ClampedLabel::heightForWidth(int width) const {
  // Lines are joined by newlines, so two newlines mean three lines.
  const int count = static_cast<int>(clampedText(width).count(QLatin1Char('\n'))) + 1;
  const QMargins margins = contentsMargins();
  return count * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize ClampedLabel::sizeHint() const {
  // As wide as the longest paragraph; then each paragraph takes one line.
  const QFontMetrics metrics(font());
  int width = 0;
  const QStringList paragraphs = full_.split(QLatin1Char('\n'));
  for (const QString& paragraph : paragraphs)
    width = std::max(width, metrics.horizontalAdvance(paragraph));
  const QMargins margins = contentsMargins();
  const int lines = std::min(static_cast<int>(paragraphs.size()), maxLines_);
  return {width + margins.left() + margins.right(),
          lines * metrics.lineSpacing() + margins.top() + margins.bottom()};
}

QSize ClampedLabel::minimumSizeHint() const {
  return {0, QFontMetrics(font()).lineSpacing()};
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const QString shown = clampedText(contentsRect().width());
  // Setting a text asks for a new layout, so an unchanged one is not set again.
  if (shown != text()) setText(shown);
}

}  // namespace tarnix::ui
