/*
 * Builds the dialogs that tell users why they cannot go on: region, account, device count or app
 * version. Each open function creates an AlertDialog that is visible at once, and its show
 * counterpart wraps that dialog in a task that ends when it closes. Quitting and opening links go
 * through one shared, replaceable set of functions.
 */
#include "ui/pages/account_limit_dialogs.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <coroutine>

#include "ui/app/app_globals.hpp"
#include "ui/i18n/common_texts.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kUseLimitedTitle{"Use Limited", "使用受限"};
constexpr Tr kUseLimitedContent{
    "We’ve detected that you’re accessing our service from an unsupported region. If you’re "
    "using a proxy tool, please disable it and try again.",
    "检测到您在我们不支持的地区使用,如果您有其他代理工具正在运行，请关闭它以后后在试"};

constexpr Tr kAccountLimitedTitle{"Account Limited", "使用受限"};
constexpr Tr kAccountLimitedContent{
    "Your account has been restricted from use. For more information, you can contact us!",
    "你的账户已被限制使用，详细情况请联系客服"};

constexpr Tr kDeviceLimitedTitle{"Device Limited", "设备受限"};
constexpr Tr kDeviceLimitedContent{
    "The number of devices logged into your account exceeds the limit",
    "你的账户登录的设备数量已超过限制"};

constexpr Tr kVersionTooOldTitle{"Version Too Old", "版本不支持"};
constexpr Tr kVersionTooOldContent{
    "Your app version is too old. Please download the latest version from our official website.",
    "您的app版本太过老，请至我们的官网下载最新的版本!"};
constexpr Tr kGoOfficialSite{"Go official website", "访问官网"};

// Leaves the dialog open, and does nothing if the request has been emptied.
void askToCloseApplication(AlertDialog&) {
  if (const auto& close = platformRequests().closeApplication) close();
}

}  // namespace

// Returns the one shared object by reference, so a caller can replace an entry for the whole
// process. Callers in turn test an entry before they use it.
PlatformRequests& platformRequests() {
  // The entries are positional: closeApplication first, openUrl second. The quit is queued, so it
  // runs from the event loop after the click handler that asked for it has returned.
  static PlatformRequests requests{
      [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
      [](const QUrl& url) { QDesktopServices::openUrl(url); },
  };
  return requests;
}

// The address is read on each call, so a later change of the globals takes effect without
// reopening the dialog.
void openOfficialSite() {
  const QUrl site(QString::fromStdString(AppGlobals::get().officialSite));
  if (const auto& open = platformRequests().openUrl) open(site);
}

// The button only asks the application to quit; a click beside the card closes just the dialog.
AlertDialog* openUseLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(host, t.qtext(kUseLimitedTitle), t.qtext(kUseLimitedContent),
                         t.qtext(texts::kIKnow), &askToCloseApplication, /*dismissible=*/true);
}

// The contacts are copied into the text here, so a dialog that is already open does not follow
// later changes of the settings. The lines are separated by "\n", which the dialog's plain-text
// label shows as line breaks.
AlertDialog* openAccountLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  const ContactInfo& contacts = context.settings.site.sys;
  const QString content = t.qtext(kAccountLimitedContent) + QStringLiteral("\n") +
                          t.qtext(texts::kEmail) + QStringLiteral(":") +
                          QString::fromStdString(contacts.email) + QStringLiteral("\nTelegram:") +
                          QString::fromStdString(contacts.telegram);
  // Not dismissible: clicks beside the card are ignored, and the button closes the dialog through
  // accept().
  return new AlertDialog(
      host, t.qtext(kAccountLimitedTitle), content, t.qtext(texts::kIKnow),
      [](AlertDialog& dialog) { dialog.accept(); }, /*dismissible=*/false);
}

AlertDialog* openDeviceLimitedDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(host, t.qtext(kDeviceLimitedTitle), t.qtext(kDeviceLimitedContent),
                         t.qtext(texts::kIKnow), &askToCloseApplication, /*dismissible=*/true);
}

// The button opens the site and keeps the dialog, so the user can press it again.
AlertDialog* openVersionTooOldDialog(QWidget* host, PageContext& context) {
  const auto& t = context.texts;
  return new AlertDialog(
      host, t.qtext(kVersionTooOldTitle), t.qtext(kVersionTooOldContent), t.qtext(kGoOfficialSite),
      [](AlertDialog&) { openOfficialSite(); }, /*dismissible=*/true);
}

// Not a coroutine itself: the dialog is already open when the call returns. The button's handler
// does not call accept(), so a click on it does not by itself complete the task.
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
