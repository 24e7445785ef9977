#include "ui/pages/account_limit_dialogs.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <coroutine>

#include "ui/app/app_globals.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kIKnow{"I Know", "我知道了"};

constexpr Tr kUseLimitedTitle{"Use Limited", "使用受限"};
constexpr Tr kUseLimitedContent{
    "We’ve detected that you’re accessing our service from an unsupported region. If you’re "
    "using a proxy tool, please disable it and try again.",
    "检测到您在我们不支持的地区使用,如果您有其他代理工具正在运行，请关闭它以后后在试"};

constexpr Tr kAccountLimitedTitle{"Account Limited", "使用受限"};
constexpr Tr kAccountLimitedContent{
    "Your account has been restricted from use. For more information, you can contact us!",
    "你的账户已被限制使用，详细情况请联系客服"};
constexpr Tr kEmail{"Email", "邮箱"};

constexpr Tr kDeviceLimitedTitle{"Device Limited", "设备受限"};
constexpr Tr kDeviceLimitedContent{
    "The number of devices logged into your account exceeds the limit",
    "你的账户登录的设备数量已超过限制"};

constexpr Tr kVersionTooOldTitle{"Version Too Old", "版本不支持"};
constexpr Tr kVersionTooOldContent{
    "Your app version is too old. Please download the latest version from our official website.",
    "您的app版本太过老，请至我们的官网下载最新的版本!"};
constexpr Tr kGoOfficialSite{"Go official website", "访问官网"};

void askToCloseApplication(AlertDialog&) {
  if (const auto& close = platformRequests().closeApplication) close();
}

// Resumes the waiting flow once the dialog has closed, from the event loop
// (not from inside the dialog's close or destruction), also when the dialog
// went with its window.
class DialogClosed {
 public:
  explicit DialogClosed(AlertDialog* dialog) : dialog_(dialog) {}
  bool await_ready() const noexcept { return dialog_.isNull() || !dialog_->isOpen(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    QObject::connect(
        dialog_.data(), &AlertDialog::finished, QCoreApplication::instance(),
        [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}

 private:
  QPointer<AlertDialog> dialog_;
};

QCoro::Task<void> untilClosed(AlertDialog* dialog) {
  DialogClosed closed(dialog);
  co_await closed;
}

}  // namespace

PlatformRequests& platformRequests() {
  static PlatformRequests requests{
      [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
      [](const QUrl& url) { QDesktopServices::openUrl(url); },
  };
  return requests;
}

void openOfficialSite() {
  const QUrl site(QString::fromStdString(AppGlobals::get().officialSite));
  if (const auto& open = platformRequests().openUrl) open(site);
}

AlertDialog* openUseLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(host, t.qtext(kUseLimitedTitle), t.qtext(kUseLimitedContent),
                         t.qtext(kIKnow), &askToCloseApplication, /*dismissible=*/true);
}

AlertDialog* openAccountLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  const ContactInfo& contacts = context.settings.site.sys;
  const QString content = t.qtext(kAccountLimitedContent) + QStringLiteral("\n") + t.qtext(kEmail) +
                          QStringLiteral(":") + QString::fromStdString(contacts.email) +
                          QStringLiteral("\nTelegram:") + QString::fromStdString(contacts.telegram);
  return new AlertDialog(
      host, t.qtext(kAccountLimitedTitle), content, t.qtext(kIKnow),
      [](AlertDialog& dialog) { dialog.accept(); }, /*dismissible=*/false);
}

AlertDialog* openDeviceLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(host, t.qtext(kDeviceLimitedTitle), t.qtext(kDeviceLimitedContent),
                         t.qtext(kIKnow), &askToCloseApplication, /*dismissible=*/true);
}

AlertDialog* openVersionTooOldDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(
      host, t.qtext(kVersionTooOldTitle), t.qtext(kVersionTooOldContent), t.qtext(kGoOfficialSite),
      [](AlertDialog&) { openOfficialSite(); }, /*dismissible=*/true);
}

QCoro::Task<void> showUseLimitedDialog(QWidget* host, PageContext& context) {
  return untilClosed(openUseLimitedDialog(host, context));
}
QCoro::Task<void> showAccountLimitedDialog(QWidget* host, PageContext& context) {
  return untilClosed(openAccountLimitedDialog(host, context));
}
QCoro::Task<void> showDeviceLimitedDialog(QWidget* host, PageContext& context) {
  return untilClosed(openDeviceLimitedDialog(host, context));
}
QCoro::Task<void> showVersionTooOldDialog(QWidget* host, PageContext& context) {
  return untilClosed(openVersionTooOldDialog(host, context));
}

}  // namespace tarnix::ui
