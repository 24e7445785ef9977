#include "ui/connection/home_page.hpp"

#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/connection/connect_flow.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/flows/update_check.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/connection_status.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kSetting{"Setting", "设置"};
constexpr Tr kRefresh{"Refresh", "刷新"};
constexpr Tr kQuickConnect{"Quickly Connect", "一键快接"};
constexpr Tr kGuideTitle{"User's Guide", "使用指南"};
constexpr Tr kGuideParagraphs[]{
    {". Using this software does not allow you to access the Internet anonymously",
     ".使用本软件，并不能让您可以匿名访问互联网"},
    {". The news from the internet is full of mud and sand. Please always maintain a skeptical "
     "attitude towards what you see and hear.",
     ".外网的消息，泥沙俱下，请永远保持怀疑的态度对待你的所见所闻"},
    {". We have a blacklist risk control system. Visiting malicious websites or websites that "
     "pose a threat to national security can trigger risk control and result in account "
     "suspension.",
     ".我们有黑名单风控系统，访问恶意网站，或者有危害国家安全的网站，会触发风控，导致封号"},
    {". New users will receive 2GB of free data, limited to daily use",
     ".新用户赠送2G的流量，限当天使用"},
};

QPushButton* topBarButton(const QString& text, const QString& icon) {
  auto* button = new QPushButton(icon + QStringLiteral(" ") + text);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

void openInBrowser(const std::string& url) {
  if (const auto& open = platformRequests().openUrl) open(QUrl(QString::fromStdString(url)));
}

QCoro::Task<void> refreshFromHome(QPointer<QWidget> page, PageContext* context) {
  if (context->overlay != nullptr) context->overlay->showLoading(QStringLiteral("loading"));
  auto refresh = refreshWithOverlay(page, context);
  co_await std::move(refresh);
}

}  // namespace

AlertDialog* showUserGuideDesktop(QWidget* host, PageContext& context) {
  const AppLocalizations& t = context.texts;
  QStringList paragraphs;
  for (const Tr& paragraph : kGuideParagraphs)
    paragraphs << t.qtext(paragraph);
  auto* dialog = new AlertDialog(
      host, t.qtext(kGuideTitle), paragraphs.join(QStringLiteral("\n\n")), t.qtext(texts::kIKnow),
      [](AlertDialog& shown) {
        markIntroduceShown();
        shown.accept();
      },
      /*dismissible=*/false);
  dialog->setIconVisible(false);
  return dialog;
}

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
    [[maybe_unused]] auto running = refreshFromHome(QPointer<QWidget>(this), &context_);
  });
  connect(quick_, &QPushButton::clicked, this, [this] { quickConnect(this, context_); });
  connect(&context.lines, &LinesStore::changed, this, &DesktopHomePage::followQuickNode);
  followQuickNode();

  if (context.status != nullptr) context.status->resumeCoreEvents();
}

void DesktopHomePage::followQuickNode() {
  quick_->setVisible(context_.lines.quickNodeId >= 1);
}

void DesktopHomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  if (!loadIntroduceFlag() && context_.settings.site.control.risk_notify) {
    showUserGuideDesktop(this, context_);
  }
  [[maybe_unused]] auto check = checkForUpdateDesktop(this, context_, &openInBrowser);
}

QWidget* buildDesktopHomePage(PageContext& context, const RouteParams&) {
  return new DesktopHomePage(context);
}

}  // namespace tarnix::ui
