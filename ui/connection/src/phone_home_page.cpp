/*
 * Builds the phone's home screen: a stack with the lines page and the "me" page above a bar with
 * two tab buttons and a quick-connect button between them. The checked tab button is what selects
 * the page, so taps, swipes and setCurrentTab all take the route through its toggled signal.
 * Swipes are recognised by a filter on the application, which keeps the start point and a swiping
 * flag from press to release. The quick button follows the lines store. Timers and the first show
 * event start the follow-up work: connection checks, the user guide and the update check.
 */
#include "ui/connection/phone_home_page.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/connection/connect_flow.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/connection/user_guide.hpp"
#include "ui/flows/update_check.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/page_assets.hpp"
#include "ui/pages/placeholder_page.hpp"
#include "ui/state/connection_status.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kLinesTab{"home", "线路"};
constexpr Tr kMeTab{"me", "我的"};
constexpr char32_t kLinesTabIcon = 0xE88A;  // Material "home"
constexpr char32_t kMeTabIcon = 0xE7FD;     // Material "person"
constexpr int kQuickButtonSize = 72;
// The extra 12 is the bar layout's top and bottom margin of 6 each, giving 84 in all, so the quick
// button fits exactly.
constexpr int kPhoneBarHeight = kQuickButtonSize + 12;
const QColor kPhoneTabIdle(0x8a, 0x94, 0xa6);
const QColor kPhoneTabChosen(0x34, 0x78, 0xf6);

QToolButton* phoneTabButton(const QString& text) {
  auto* button = new QToolButton;
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setCheckable(true);
  // Auto-exclusive buttons are grouped by parent; these two become siblings when the bar's layout
  // adopts them, and checking one then unchecks the other.
  button->setAutoExclusive(true);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setIconSize(QSize(24, 24));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  return button;
}

void paintPhoneTab(QToolButton* button, char32_t icon) {
  // The colour is baked into the icon, so the pixmap has to be made anew whenever the check state
  // changes.
  const QColor& colour = button->isChecked() ? kPhoneTabChosen : kPhoneTabIdle;
  button->setIcon(QIcon(menuIconPixmap(icon, false, colour, 48)));
  button->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; font-size: 12px; }")
                            .arg(colour.name()));
}

}  // namespace

PhoneHomePage::PhoneHomePage(PageContext& context, QWidget* meTab, QWidget* parent)
    : QWidget(parent),
      context_(context),
      tabs_(new QStackedWidget),
      bottomBar_(new QWidget),
      tabButtons_{phoneTabButton(context.texts.qtext(kLinesTab)),
                  phoneTabButton(context.texts.qtext(kMeTab))},
      quick_(new QToolButton) {
  setObjectName(QStringLiteral("phoneHomePage"));
  if (meTab == nullptr) meTab = new PlaceholderPage({}, QStringLiteral("MePage"));
  // The order must match the Tab values, since a Tab is used directly as the index into the stack.
  tabPages_ = {new LinesPage(context), meTab};
  for (QWidget* page : tabPages_)
    tabs_->addWidget(page);

  bottomBar_->setObjectName(QStringLiteral("phoneBottomBar"));
  bottomBar_->setFixedHeight(kPhoneBarHeight);
  bottomBar_->setAttribute(Qt::WA_StyledBackground);
  bottomBar_->setStyleSheet(
      QStringLiteral("#phoneBottomBar { background: white; border-top: 1px solid #e3e7ee; }"));
  tabButtons_[Lines]->setObjectName(QStringLiteral("linesTab"));
  tabButtons_[Me]->setObjectName(QStringLiteral("meTab"));
  auto* bar = new QHBoxLayout(bottomBar_);
  bar->setContentsMargins(0, 6, 0, 6);
  bar->addWidget(tabButtons_[Lines]);
  // Docked in the bar's middle, not over the list: the list's last row stays
  // in sight when it is scrolled to the end.
  bar->addWidget(quick_);
  bar->addWidget(tabButtons_[Me]);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(tabs_, 1);
  column->addWidget(bottomBar_);

  // Connected before the first setChecked below, so that this call already paints the Lines button
  // and selects its page. The Me button starts unchecked and emits no signal, hence its separate
  // paint call.
  for (const Tab tab : {Lines, Me}) {
    connect(tabButtons_[tab], &QToolButton::toggled, this, [this, tab](bool chosen) {
      paintPhoneTab(tabButtons_[tab], tab == Lines ? kLinesTabIcon : kMeTabIcon);
      if (chosen) tabs_->setCurrentIndex(tab);
    });
  }
  tabButtons_[Lines]->setChecked(true);
  paintPhoneTab(tabButtons_[Me], kMeTabIcon);

  quick_->setObjectName(QStringLiteral("quickConnectButton"));
  quick_->setIcon(QIcon(pageAssetPixmap("assets/images/tarnix_s.png")));
  quick_->setIconSize(QSize(kQuickButtonSize, kQuickButtonSize));
  quick_->setFixedSize(kQuickButtonSize, kQuickButtonSize);
  quick_->setAutoRaise(true);
  quick_->setCursor(Qt::PointingHandCursor);
  quick_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  // Hidden, it keeps its place: the tabs do not move.
  QSizePolicy policy = quick_->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  quick_->setSizePolicy(policy);
  connect(quick_, &QToolButton::clicked, this, [this] { quickConnect(this, context_); });
  connect(&context.lines, &LinesStore::changed, this, &PhoneHomePage::followQuickNode);
  followQuickNode();

  if (context.status != nullptr) context.status->resumeCoreEvents();
  // Phones keep the connection alive from here; a desktop has nothing to
  // keep, and the check's failure is of no consequence.
  QTimer::singleShot(kAliveCheckMs, this, [] { [[maybe_unused]] const auto alive = aliveCheck(); });
  // Bound to the page, so the check is dropped if the page is destroyed before the time is up.
  QTimer::singleShot(kConnectedCheckMs, this, [this] { openConnectPageWhileConnected(); });
  // The presses land on the rows and labels of the pages: the swipe is seen
  // from the application's event stream (the filter goes with the page).
  qApp->installEventFilter(this);
}

// A left press stores the start point, moves decide whether the drag is a swipe, and the release
// may switch the tab. Returning true withholds the event from the widget beneath, which happens
// for the moves of a recognised swipe and for its release.
bool PhoneHomePage::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonRelease) {
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  // The application filter sees the events of all objects, including the window objects that
  // receive the mouse before any widget. Widgets outside the tab stack, such as the bar, are left
  // alone.
  if (widget == nullptr || !tabs_->isAncestorOf(widget) || !isVisible()) return false;
  // The cast is valid because other event types have returned above.
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseButtonPress) {
    if (mouse->button() == Qt::LeftButton) swipeFrom_ = mouse->globalPosition();
    swiping_ = false;
    return false;
  }
  if (!swipeFrom_) return false;
  const QPointF moved = mouse->globalPosition() - *swipeFrom_;
  // Sideways means more than twice as far across as up or down: 60 by 20 qualifies, 60 by 40 does
  // not and is left to vertical scrolling.
  const bool sideways = std::abs(moved.x()) > 2 * std::abs(moved.y());
  if (type == QEvent::MouseMove) {
    if (!(mouse->buttons() & Qt::LeftButton)) return false;
    // Once set, the flag holds until the release or a new press, so a swipe that later bends
    // downwards does not start to scroll the list halfway.
    if (!swiping_ && sideways && std::abs(moved.x()) > kSwipeSlopPx) swiping_ = true;
    return swiping_;
  }
  // The release ends the drag; a swipe's release is no tap on what it began on.
  const bool swiped = swiping_;
  swipeFrom_.reset();
  swiping_ = false;
  if (!swiped) return false;
  // In a stack 400 wide the finger must travel at least 80: a release at -90 opens Me, one at -50
  // changes nothing. That short swipe is still swallowed, so the row under it is not tapped.
  if (sideways && std::abs(moved.x()) >= tabs_->width() / 5.0) {
    setCurrentTab(moved.x() < 0 ? Me : Lines);
  }
  return true;
}

PhoneHomePage::Tab PhoneHomePage::currentTab() const {
  // Any index other than Me, including the -1 of an empty stack, reads as Lines.
  return tabs_->currentIndex() == Me ? Me : Lines;
}

// Goes through the button so that page, colours and check state change together. For the tab
// already chosen no signal is emitted and nothing happens.
void PhoneHomePage::setCurrentTab(Tab tab) {
  tabButtons_[tab]->setChecked(true);
}

void PhoneHomePage::followQuickNode() {
  // An id below 1 counts as no quick node, and the button is hidden.
  quick_->setVisible(context_.lines.quickNodeId >= 1);
}

// Run by the constructor's single-shot timer. A page that is hidden at that moment does not
// navigate, and neither does one without a live connection.
void PhoneHomePage::openConnectPageWhileConnected() {
  // Only once per set-up: a connection that comes up later leaves the page.
  if (context_.status == nullptr || context_.navigator == nullptr || !isVisible()) return;
  if (context_.status->status() != TarnixStatus::Connected) return;
  context_.navigator->replace(buildLocation(kConnectLocation, {{"type", "empty"}}));
}

void PhoneHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  // Set before the guide and the update check begin, so that a further show event cannot start
  // them a second time.
  shownOnce_ = true;
  if (userGuideDue(context_)) showUserGuidePhone(this, context_);
  [[maybe_unused]] auto check = checkForUpdatePhone(this, context_, &openInBrowser);
}

QWidget* buildPhoneHomePage(PageContext& context, const RouteParams&) {
  // No "me" page is given, so the constructor fills that tab with a placeholder. The page is
  // returned without a parent, and the receiver has to take ownership.
  return new PhoneHomePage(context);
}

}  // namespace tarnix::ui
