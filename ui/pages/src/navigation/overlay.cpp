/*
 * Shows one message at a time on a card centred over a root widget. The show methods differ only
 * in kind and style; all pass through present, which replaces the current message, updates the
 * view and starts the close timer if the message has a time limit. Taps come back from the view
 * through a callback and close the message only when its style allows it. Both present and close
 * emit changed after the state is updated, so listeners read the new state.
 */
#include "ui/pages/overlay.hpp"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <functional>

#include "ui/pages/status_glyph.hpp"

namespace tarnix::ui {

namespace {

// Covers the root: dims it while it holds the input, and reports taps.
class OverlayView : public QWidget {
 public:
  OverlayView(QWidget* root, std::function<void()> onTap)
      : QWidget(root), onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("overlayView"));
    // Nothing resizes a plain child along with its parent, so the view watches the root for
    // resizes and takes over its size.
    root->installEventFilter(this);
    setGeometry(root->rect());
  }

  void setDimmed(bool dimmed) {
    dimmed_ = dimmed;
    update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
    }
    // Returning false lets the root still handle the event itself.
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    if (!dimmed_) return;
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 60));
  }

  void mousePressEvent(QMouseEvent* event) override {
    // An accepted press stops here instead of travelling on to the root.
    event->accept();
    onTap_();
  }

 private:
  std::function<void()> onTap_;
  bool dimmed_ = false;
};

}  // namespace

Overlay::Overlay(QWidget* root) : QObject(root), root_(root), closeTimer_(this) {
  // The callback holds a bare pointer to the overlay, so the view must not outlive it; the
  // destructor deletes the view for that reason too.
  auto* view = new OverlayView(root, [this] { tapped(); });
  view_ = view;
  auto* outer = new QVBoxLayout(view);
  card_ = new QWidget(view);
  card_->setObjectName(QStringLiteral("overlayCard"));
  card_->setAttribute(Qt::WA_StyledBackground);
  card_->setStyleSheet(
      QStringLiteral("#overlayCard { background: rgba(30, 30, 30, 220); border-radius: 10px; }"
                     "#overlayCard QLabel { color: white; }"));
  card_->setMaximumWidth(320);
  auto* inner = new QVBoxLayout(card_);
  inner->setContentsMargins(20, 16, 20, 16);
  glyph_ = new StatusGlyph(StatusGlyph::Shape::Spinner, 40, card_);
  label_ = new QLabel(card_);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignCenter);
  inner->addWidget(glyph_, 0, Qt::AlignHCenter);
  inner->addWidget(label_);
  outer->addStretch();
  outer->addWidget(card_, 0, Qt::AlignCenter);
  outer->addStretch();
  view->hide();

  closeTimer_.setSingleShot(true);
  connect(&closeTimer_, &QTimer::timeout, this, &Overlay::close);
}

Overlay::~Overlay() {
  // The view is the root's child; it goes with the overlay.
  delete view_.data();
}

QWidget* Overlay::view() const {
  return view_.data();
}

bool Overlay::blocksInput() const {
  // Loading and status messages block whatever their style; the other kinds block only with a
  // mask.
  return kind_ == Kind::Loading || kind_ == Kind::Status || mask_;
}

void Overlay::showLoading(const QString& text, bool closeOnTap) {
  present(Kind::Loading, text, {OverlayStay::UntilClosed, closeOnTap, false});
}
void Overlay::showStatus(const QString& text, bool closeOnTap) {
  present(Kind::Status, text, {OverlayStay::UntilClosed, closeOnTap, false});
}
void Overlay::showError(const QString& text, OverlayMessage style) {
  present(Kind::Error, text, style);
}
void Overlay::showInfo(const QString& text, OverlayMessage style) {
  present(Kind::Info, text, style);
}
void Overlay::showSuccess(const QString& text, OverlayMessage style) {
  present(Kind::Success, text, style);
}
void Overlay::showToast(const QString& text) {
  present(Kind::Toast, text, {});
}

void Overlay::present(Kind kind, const QString& text, OverlayMessage style) {
  // The previous message's timer must not close this one: a loading message replacing a
  // three-second error after two seconds would otherwise vanish one second later.
  closeTimer_.stop();
  kind_ = kind;
  text_ = text;
  closeOnTap_ = style.closeOnTap;
  mask_ = style.mask;
  // The glyph and label live inside the view, so they are touched only while it exists. The state,
  // timer and signal work without it.
  if (view_) {
    switch (kind) {
      case Kind::Loading:
        glyph_->setShape(StatusGlyph::Shape::Spinner);
        break;
      case Kind::Status:
      case Kind::Error:
        glyph_->setShape(StatusGlyph::Shape::Alert);
        break;
      case Kind::Info:
        glyph_->setShape(StatusGlyph::Shape::Info);
        break;
      case Kind::Success:
        glyph_->setShape(StatusGlyph::Shape::Success);
        break;
      case Kind::Toast:
      case Kind::None:
        break;
    }
    glyph_->setVisible(kind != Kind::Toast);
    label_->setText(text);
    // blocksInput reads kind_ and mask_, which is why both are set above.
    static_cast<OverlayView*>(view_.data())->setDimmed(blocksInput());
    // Messages and toasts let the page below keep its input, unless a tap
    // closes them.
    view_->setAttribute(Qt::WA_TransparentForMouseEvents, !blocksInput() && !closeOnTap_);
    view_->setGeometry(view_->parentWidget()->rect());
    view_->show();
    view_->raise();
  }
  switch (style.stay) {
    case OverlayStay::Usual:
      closeTimer_.start(duration_);
      break;
    case OverlayStay::OneSecond:
      closeTimer_.start(std::chrono::milliseconds(1000));
      break;
    case OverlayStay::ThreeSeconds:
      closeTimer_.start(std::chrono::milliseconds(3000));
      break;
    case OverlayStay::UntilClosed:
      break;
  }
  emit changed();
}

void Overlay::closeLoading(const QString& text) {
  // The text serves as the key: closing "A" does nothing once "B" is loading, so a finished task
  // leaves a later task's message up.
  if (kind_ == Kind::Loading && text_ == text) close();
}

void Overlay::close() {
  closeTimer_.stop();
  // Closing twice is harmless, and changed is emitted only when something was shown.
  if (kind_ == Kind::None) return;
  kind_ = Kind::None;
  text_.clear();
  closeOnTap_ = false;
  mask_ = false;
  if (view_) view_->hide();
  emit changed();
}

void Overlay::tapped() {
  if (closeOnTap_) close();
}

}  // namespace tarnix::ui
