/*
 * Shows a message card on a dark barrier laid over the whole window of the host. The dialog is a
 * child widget, not a window of its own, so it follows the window's size through an event filter.
 * Closing runs through accept(), and the destructor covers a dialog that is destroyed while open,
 * so finished() is emitted once either way. untilClosed() turns that signal into something a
 * coroutine can await.
 */
#include "ui/pages/alert_dialog.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <coroutine>

#include "ui/pages/status_glyph.hpp"

namespace tarnix::ui {

namespace {
constexpr int kCardWidth = 420;
}  // namespace

// The host must not be null, as its window becomes the parent and owner. The dialog shows itself
// here and deletes itself after accept(), so callers must not keep the plain pointer beyond that.
// onButton must hold a function, since calling an empty one throws; it also decides whether the
// dialog closes.
AlertDialog::AlertDialog(QWidget* host, QString title, QString content, QString buttonText,
                         std::function<void(AlertDialog&)> onButton, bool dismissible)
    : QWidget(host->window()),
      card_(new QWidget(this)),
      icon_(new StatusGlyph(StatusGlyph::Shape::Alert, 44, card_)),
      title_(new QLabel(std::move(title), card_)),
      content_(new QLabel(std::move(content), card_)),
      button_(new QPushButton(std::move(buttonText), card_)),
      dismissible_(dismissible) {
  setObjectName(QStringLiteral("alertDialogBarrier"));
  // A QWidget subclass paints its style sheet background only with this attribute; without it the
  // barrier would not darken the window.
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
  column->addWidget(icon_, 0, Qt::AlignHCenter);
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  title_->setFont(bold);
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  // Plain text, so that markup characters in a passed string, such as a contact address, are shown
  // as they are.
  content_->setTextFormat(Qt::PlainText);
  content_->setWordWrap(true);
  // A hidden label takes no room in the layout, so an empty text leaves no gap.
  content_->setVisible(!content_->text().isEmpty());
  column->addWidget(title_);
  column->addWidget(content_);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addStretch(1);
  row->addWidget(button_);
  // The button row must stay the column's last item: addButton() and addContent() find it at
  // count() - 1.
  column->addLayout(row);
  buttons_.push_back(button_);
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

// A window 1000 wide gives the full 420, one of 400 gives 400 - 48 = 352, and one of 220 gives the
// minimum of 200. Because the height is fixed too, this must run again after every change to the
// card's content.
void AlertDialog::fitCard() {
  // A fixed width, and the height the wrapped content needs at that width.
  const int width = std::min(kCardWidth, std::max(200, parentWidget()->width() - 48));
  card_->setFixedWidth(width);
  card_->setFixedHeight(card_->layout()->totalHeightForWidth(width));
}

// The casts rely on the layouts the constructor built. The new button goes to the right of the
// earlier ones.
QPushButton* AlertDialog::addButton(QString text, std::function<void(AlertDialog&)> onButton) {
  auto* button = new QPushButton(std::move(text), card_);
  auto* column = static_cast<QVBoxLayout*>(card_->layout());
  static_cast<QHBoxLayout*>(column->itemAt(column->count() - 1)->layout())->addWidget(button);
  buttons_.push_back(button);
  connect(button, &QPushButton::clicked, this,
          [this, onButton = std::move(onButton)] { onButton(*this); });
  fitCard();
  return button;
}

// Takes ownership of the widget and puts it just above the button row.
void AlertDialog::addContent(QWidget* widget) {
  auto* column = static_cast<QVBoxLayout*>(card_->layout());
  widget->setParent(card_);
  column->insertWidget(column->count() - 1, widget);
  // A child added to a shown card stays hidden until shown, and the card's
  // height would leave it out.
  widget->show();
  fitCard();
  widget->setFocus();
}

void AlertDialog::setIconVisible(bool visible) {
  icon_->setVisible(visible);
  fitCard();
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
  // Cleared before the signal, so an accept() called from a finished() handler returns at once.
  open_ = false;
  hide();
  emit finished();
  // Deletion waits for the event loop, because accept() is often called from a click of one of the
  // dialog's own buttons.
  deleteLater();
}

void AlertDialog::mousePressEvent(QMouseEvent* event) {
  // Accepted even when nothing closes, so the click does not pass on to the window underneath.
  event->accept();
  if (!card_->geometry().contains(event->position().toPoint())) tapOutside();
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    fitCard();
  }
  // The window still has to handle its own resize, so the event is never consumed.
  return false;
}

namespace {

class DialogClosed {
 public:
  explicit DialogClosed(AlertDialog* dialog) : dialog_(dialog) {}
  // A dialog already closed or deleted does not suspend the coroutine; its signal would not come
  // again.
  bool await_ready() const noexcept { return dialog_.isNull() || !dialog_->isOpen(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    // The receiver is the application, not the dialog: a queued call to the dialog would be
    // dropped with it when the signal comes from its destructor. Queuing also lets accept() or the
    // destructor finish before the coroutine resumes.
    QObject::connect(
        dialog_.data(), &AlertDialog::finished, QCoreApplication::instance(),
        [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}

 private:
  QPointer<AlertDialog> dialog_;
};

}  // namespace

QCoro::Task<void> untilClosed(AlertDialog* dialog) {
  DialogClosed closed(dialog);
  co_await closed;
}

}  // namespace tarnix::ui
