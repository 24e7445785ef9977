#include "ui/pages/alert_dialog.hpp"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/pages/status_glyph.hpp"

namespace tarnix::ui {

namespace {
constexpr int kCardWidth = 420;
}  // namespace

AlertDialog::AlertDialog(QWidget* host, QString title, QString content, QString buttonText,
                         std::function<void(AlertDialog&)> onButton, bool dismissible)
    : QWidget(host->window()),
      card_(new QWidget(this)),
      title_(new QLabel(std::move(title), card_)),
      content_(new QLabel(std::move(content), card_)),
      button_(new QPushButton(std::move(buttonText), card_)),
      dismissible_(dismissible) {
  setObjectName(QStringLiteral("alertDialogBarrier"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#alertDialogBarrier { background: rgba(0, 0, 0, 120); }"
                     "#alertDialog { background: white; border-radius: 12px; }"
                     "#alertDialog QLabel { color: #1d1d1f; }"));
  card_->setObjectName(QStringLiteral("alertDialog"));
  card_->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  column->addWidget(new StatusGlyph(StatusGlyph::Shape::Alert, 44, card_), 0, Qt::AlignHCenter);
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title_->setFont(bold);
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  content_->setTextFormat(Qt::PlainText);
  content_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(content_);
  column->addWidget(button_, 0, Qt::AlignRight);
  connect(button_, &QPushButton::clicked, this,
          [this, onButton = std::move(onButton)] { onButton(*this); });

  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  outer->addWidget(card_, 0, Qt::AlignHCenter);
  outer->addStretch();

  QWidget* window = parentWidget();
  window->installEventFilter(this);
  setGeometry(window->rect());
  fitCard();
  show();
  raise();
  button_->setFocus();
}

AlertDialog::~AlertDialog() {
  // A caller that waits for the dialog goes on even when its window is gone.
  if (open_) {
    open_ = false;
    emit finished();
  }
}

void AlertDialog::fitCard() {
  // A fixed width, and the height the wrapped content needs at that width.
  const int width = std::min(kCardWidth, std::max(200, parentWidget()->width() - 48));
  card_->setFixedWidth(width);
  card_->setFixedHeight(card_->layout()->totalHeightForWidth(width));
}

QString AlertDialog::title() const {
  return title_->text();
}
QString AlertDialog::content() const {
  return content_->text();
}

void AlertDialog::tapOutside() {
  if (dismissible_) accept();
}

void AlertDialog::accept() {
  if (!open_) return;
  open_ = false;
  hide();
  emit finished();
  deleteLater();
}

void AlertDialog::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!card_->geometry().contains(event->position().toPoint())) tapOutside();
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    fitCard();
  }
  return false;
}

}  // namespace tarnix::ui
