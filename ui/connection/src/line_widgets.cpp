/*
 * Supplies the building blocks of the line lists: a titled card that stacks rows, a tappable row
 * with a flag and a details column, and small labels for names and features. A page creates a
 * LineCard, fills each LineRow through its details layout, sets a tap handler and passes the row
 * to addRow. The widgets rely on Qt parent ownership, so deleting a card also deletes its rows.
 */
#include "ui/connection/line_widgets.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/connection/line_display.hpp"
#include "ui/i18n/asset_path.hpp"
#include "ui/i18n/country_table.hpp"

namespace tarnix::ui {

// Plain format is forced because QLabel otherwise guesses, and a name containing markup would be
// rendered as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPixmap countryFlagPixmap(std::string_view code, int size) {
  const QPixmap flag(assetPath(countryFlagAsset(code)));
  // The size is a bounding square: a 60 by 40 image asked for at 30 becomes 30 by 20.
  return flag.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

LineCard::LineCard(const QString& objectName, const QString& title, QWidget* trailing,
                   QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), column_(new QVBoxLayout(this)) {
  setObjectName(objectName);
  // The property is what the QWidget[card="true"] selector in LinesPage matches; a plain QWidget
  // subclass also needs WA_StyledBackground to paint that background.
  setProperty("card", true);
  setAttribute(Qt::WA_StyledBackground);
  title_->setObjectName(QStringLiteral("cardTitle"));
  title_->setTextFormat(Qt::PlainText);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(16, 10, 10, 6);
  header->addWidget(title_);
  header->addStretch(1);
  if (trailing != nullptr) {
    trailing->setParent(this);
    header->addWidget(trailing);
  }
  column_->setContentsMargins(0, 0, 0, 6);
  column_->setSpacing(0);
  column_->addLayout(header);
}

void LineCard::addRow(QWidget* row) {
  // Dividers go between rows, never before the first: three rows get two.
  if (rows_ > 0) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: #e3e7ec;"));
    column_->addWidget(divider);
  }
  row->setParent(this);
  column_->addWidget(row);
  ++rows_;
}

LineRow::LineRow(std::string_view country, QWidget* parent)
    : QWidget(parent), details_(new QVBoxLayout) {
  setObjectName(QStringLiteral("lineRow"));
  setCursor(Qt::PointingHandCursor);
  auto* flag = new QLabel(this);
  flag->setObjectName(QStringLiteral("flag"));
  flag->setFixedSize(30, 30);
  flag->setAlignment(Qt::AlignCenter);
  flag->setPixmap(countryFlagPixmap(country, 30));
  auto* arrow = new QLabel(QStringLiteral("\u203A"), this);
  arrow->setStyleSheet(QStringLiteral("color: #9aa4af; font-size: 18px;"));
  details_->setSpacing(2);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(12);
  row->addWidget(flag, 0, Qt::AlignVCenter);
  row->addLayout(details_, 1);
  row->addWidget(arrow, 0, Qt::AlignVCenter);
}

void LineRow::tap() {
  if (onTap_) onTap_();
}

void LineRow::mouseReleaseEvent(QMouseEvent* event) {
  // A press dragged off the row and released outside does not count as a tap. The base class still
  // runs afterwards, so a tap handler must not delete the row at once; deleteLater is fine.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
  QWidget::mouseReleaseEvent(event);
}

FeatureChip::FeatureChip(std::string_view word, QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("featureChip"));
  setTextFormat(Qt::PlainText);
  // The length is passed along because a string_view need not end in a null character.
  setText(QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size())));
  QFont small = font();
  small.setPointSize(8);
  setFont(small);
  const QString colour = featureColour(word).name();
  setStyleSheet(QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 6px; "
                               "padding: 0px 4px; }")
                    .arg(colour));
}

}  // namespace tarnix::ui
