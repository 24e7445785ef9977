/*
 * The first page of the application: a centred header that later makes room for the login,
 * register and visitor controls. It starts no request itself. Its owner learns from firstShown()
 * that the page is visible and reports back through markNoToken() or markRequestFailed(). Clicks
 * on the picture and the visitor text arrive through the event filter, as both are plain labels.
 */
#include "ui/pages/welcome_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/new_host_dialogs.hpp"
#include "ui/pages/page_assets.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kSlogan{"SAFE,STABLE,FAST", "安全,稳定,快速"};
constexpr Tr kAccountLogin{"Accout Login", "账号登录"};
constexpr Tr kRegistAccount{"Regist Account", "注册账号"};
constexpr Tr kTryFirst{"skip registration ,I want to try first ,GO ", "免注册,先试用,进入>>"};
constexpr Tr kVisitor{"Visitor Model", "游客模式"};

// Rows of the page's column: top space, header, entry controls, bottom space.
constexpr int kTopSpace = 0;

}  // namespace

WelcomePage::WelcomePage(PageContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      image_(new QLabel(this)),
      entry_(new QWidget(this)),
      login_(new QPushButton(context.texts.qtext(kAccountLogin), entry_)),
      register_(new QPushButton(context.texts.qtext(kRegistAccount), entry_)),
      visitor_(new QLabel(entry_)) {
  setObjectName(QStringLiteral("welcomePage"));
  setAttribute(Qt::WA_StyledBackground);
  // The selector limits the background to this page by its object name, so child widgets do not
  // inherit the colour.
  setStyleSheet(QStringLiteral("#welcomePage { background: #0d1b2a; }"));

  auto* name = new QLabel(productName(context.texts), this);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 2.0);
  name->setFont(bold);
  name->setStyleSheet(QStringLiteral("color: white;"));
  name->setAlignment(Qt::AlignCenter);

  image_->setObjectName(QStringLiteral("welcomeImage"));
  image_->setPixmap(pageAssetPixmap(kWelcomeImage));
  image_->setAlignment(Qt::AlignCenter);
  // A QLabel has no double-click signal, so eventFilter() watches for it.
  image_->installEventFilter(this);

  auto* slogan = new QLabel(context.texts.qtext(kSlogan), this);
  QFont italic = slogan->font();
  italic.setItalic(true);
  slogan->setFont(italic);
  slogan->setStyleSheet(QStringLiteral("color: #c8d3e0;"));
  slogan->setAlignment(Qt::AlignCenter);

  // The two buttons side by side with equal width, the visitor line below.
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(16);
  // Equal stretch factors share the row evenly, whatever the length of the translated captions.
  buttons->addWidget(login_, 1);
  buttons->addWidget(register_, 1);
  auto* tryFirst = new QLabel(context.texts.qtext(kTryFirst), entry_);
  tryFirst->setTextFormat(Qt::PlainText);
  tryFirst->setStyleSheet(QStringLiteral("color: #c8d3e0;"));
  visitor_->setObjectName(QStringLiteral("visitorLink"));
  visitor_->setTextFormat(Qt::PlainText);
  visitor_->setText(QStringLiteral("【 ") + context.texts.qtext(kVisitor) + QStringLiteral(" 】"));
  visitor_->setStyleSheet(QStringLiteral("color: #5fa8ff;"));
  visitor_->setCursor(Qt::PointingHandCursor);
  visitor_->installEventFilter(this);
  auto* visitorLine = new QHBoxLayout;
  visitorLine->setSpacing(0);
  visitorLine->addStretch();
  visitorLine->addWidget(tryFirst);
  visitorLine->addWidget(visitor_);
  visitorLine->addStretch();
  auto* entryColumn = new QVBoxLayout(entry_);
  entryColumn->setContentsMargins(40, 24, 40, 0);
  entryColumn->setSpacing(16);
  entryColumn->addLayout(buttons);
  entryColumn->addLayout(visitorLine);
  // Stays hidden until markNoToken(), so a user who has a token does not see the entry controls
  // flash by.
  entry_->hide();

  // The first item must be the stretch, because markNoToken() addresses it by the index kTopSpace.
  // While the entry controls are hidden, the two equal stretches keep the header in the middle.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 40, 24, 40);
  column->addStretch(1);  // kTopSpace: centres the header until the buttons come
  column->addWidget(name);
  column->addWidget(image_);
  column->addWidget(slogan);
  column->addWidget(entry_);
  column->addStretch(1);

  // The page change is requested before the signal goes out, so listeners run after push().
  // Without a navigator the signal is still emitted.
  connect(login_, &QPushButton::clicked, this, [this] {
    if (context_.navigator != nullptr) context_.navigator->push("/login");
    emit loginClicked();
  });
  connect(register_, &QPushButton::clicked, this, [this] {
    if (context_.navigator != nullptr) context_.navigator->push("/regist");
    emit registerClicked();
  });
}

// May be called repeatedly; only the first call changes the page. The stretches go from 1 and 1 to
// 0 and 1, so all the spare height ends up below the controls.
void WelcomePage::markNoToken() {
  if (showEntryButtons_) return;
  showEntryButtons_ = true;
  // The header moves to the top, the entry controls below it.
  static_cast<QVBoxLayout*>(layout())->setStretch(kTopSpace, 0);
  entry_->show();
}

// Changes nothing on screen. It only lets a double click on the picture open the network error
// dialog, and nothing here resets it.
void WelcomePage::markRequestFailed() {
  requestFailed_ = true;
}

// Qt sends a show event each time the page becomes visible again, for instance after being hidden,
// so the flag keeps firstShown() to a single emission.
void WelcomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  emit firstShown();
}

bool WelcomePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == image_ && event->type() == QEvent::MouseButtonDblClick) {
    if (requestFailed_) {
      // The text is a member of the page, so a host typed in an earlier dialog is offered again.
      showNetworkErrorDialog(this, context_, newHostText_);
      emit networkErrorDialogRequested();
    }
    // The double click is consumed whether or not a dialog was opened.
    return true;
  }
  if (watched == visitor_ && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Counts as a click only for the left button released inside the label, so the user can cancel
    // by dragging off it before letting go.
    if (mouse->button() == Qt::LeftButton &&
        visitor_->rect().contains(mouse->position().toPoint())) {
      emit visitorClicked();
    }
    return true;
  }
  // Everything else goes to the base class, so the labels receive their other events as usual.
  return QWidget::eventFilter(watched, event);
}

}  // namespace tarnix::ui
