/*
 * Builds the desktop home page: the list of lines inside the desktop frame, under a bar with
 * buttons for settings, refresh and quick connect. The buttons hand over to the navigator, the
 * refresh coroutine and the connect flow, while the lines store decides whether quick connect is
 * visible. Building the page ends by resuming the core events; the user guide and the update check
 * wait for its first showing.
 */
#include "ui/connection/home_page.hpp"

#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/connection/connect_flow.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/connection/user_guide.hpp"
#include "ui/flows/update_check.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/connection_status.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kSetting{"Setting", "设置"};
constexpr Tr kRefresh{"Refresh", "刷新"};
constexpr Tr kQuickConnect{"Quickly Connect", "一键快接"};

// The button is made without a parent, so the caller has to place it in a widget that takes it
// over.
QPushButton* topBarButton(const QString& text, const QString& icon) {
  auto* button = new QPushButton(icon + QStringLiteral(" ") + text);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The page can be destroyed while the refresh is suspended, hence the QPointer, which turns null
// by itself. The context is a plain pointer and has to outlive the coroutine.
QCoro::Task<void> refreshFromHome(QPointer<QWidget> page, PageContext* context) {
  if (context->overlay != nullptr) context->overlay->showLoading(QStringLiteral("loading"));
  auto refresh = refreshWithOverlay(page, context);
  co_await std::move(refresh);
}

}  // namespace

DesktopHomePage::DesktopHomePage(PageContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      lines_(new LinesPage(context)),
      settings_(topBarButton(context.texts.qtext(kSetting), QStringLiteral("\u2699"))),
      refresh_(topBarButton(context.texts.qtext(kRefresh), QStringLiteral("\u21BB"))),
      quick_(topBarButton(context.texts.qtext(kQuickConnect), QStringLiteral("\u26A1"))) {
  setObjectName(QStringLiteral("desktopHomePage"));
  settings_->setObjectName(QStringLiteral("settingButton"));
  refresh_->setObjectName(QStringLiteral("refreshButton"));
  quick_->setObjectName(QStringLiteral("quickConnectButton"));
  auto* topBar = new FrameTopBar(context.texts, nullptr, {settings_, refresh_, quick_});
  auto* frame = new DesktopFrame(context, lines_, topBar, std::string("/desktop_home"), this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(frame);

  connect(settings_, &QPushButton::clicked, this, [this] {
    if (context_.navigator != nullptr) context_.navigator->push("/settings");
  });
  connect(refresh_, &QPushButton::clicked, this, [this] {
    // A QCoro task starts at the call and keeps running after the Task object is dropped, so the
    // refresh goes on when this handler returns.
    [[maybe_unused]] auto running = refreshFromHome(QPointer<QWidget>(this), &context_);
  });
  connect(quick_, &QPushButton::clicked, this, [this] { quickConnect(this, context_); });
  connect(&context.lines, &LinesStore::changed, this, &DesktopHomePage::followQuickNode);
  // The store's signal covers later changes; this call sets the button for the lines already
  // loaded.
  followQuickNode();

  if (context.status != nullptr) context.status->resumeCoreEvents();
}

// Ids from 1 up count as a quick node; 0 or less hides the button.
void DesktopHomePage::followQuickNode() {
  quick_->setVisible(context_.lines.quickNodeId >= 1);
}

// Qt sends this event each time the page is shown again, so the flag limits the guide and the
// update check to the first time. It is set before either begins, so a further show event while
// they run cannot start them twice.
void DesktopHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  if (userGuideDue(context_)) showUserGuideDesktop(this, context_);
  [[maybe_unused]] auto check = checkForUpdateDesktop(this, context_, &openInBrowser);
}

QWidget* buildDesktopHomePage(PageContext& context, const RouteParams&) {
  return new DesktopHomePage(context);
}

}  // namespace tarnix::ui
