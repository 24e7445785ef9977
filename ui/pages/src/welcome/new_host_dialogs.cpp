/*
 * Lets the user enter a new server host when the connection fails. The network error dialog leads
 * to a second dialog with a text field, whose input is checked, stored in the preferences and
 * followed by closing the application, since the new host takes effect at the next start. The
 * typed text lives with the calling page, so it survives closing and reopening the dialog.
 */
#include "ui/pages/new_host_dialogs.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "tarnix/build_settings.hpp"
#include "ui/api/payload_cipher.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kOk{"Ok", "确定"};
constexpr Tr kNetworkErrorTitle{"Network Error", "网络异常"};
constexpr Tr kNewHostTitle{"Please contact customer service to obtain the latest address",
                           "请联系客服，获取最新的服务器地址"};
constexpr Tr kNewHostLabel{"newest server host", "最新的服务器地址"};
constexpr Tr kHostFormatError{"Host Format Error", "服务器地址格式错误"};
constexpr Tr kNewHostSaved{"set new host success,reboot app!", "设置完毕，重启app生效!"};

QString networkErrorText(const AppLocalizations& t) {
  // The size is passed along, so the text needs no terminating zero.
  const QString email = QString::fromUtf8(build::kUiSupportEmail.data(),
                                          static_cast<qsizetype>(build::kUiSupportEmail.size()));
  const QString chat = QString::fromUtf8(build::kUiSupportChat.data(),
                                         static_cast<qsizetype>(build::kUiSupportChat.size()));
  // Only "zh" gets the Chinese text; every other locale falls through to English. Both texts take
  // the e-mail as %1 and the chat as %2, filled in one pass, so a percent sign in the first value
  // is not replaced by the second.
  if (t.localeName() == "zh") {
    return QStringLiteral(
               "连接服务器失败\n1:请检查你的本地网路是否正常\n2:通过邮件或者telegram客服联系我们，"
               "获取作新的服务器地址\n3:客服邮箱：%1 \n4:telegram:%2")
        .arg(email, chat);
  }
  return QStringLiteral(
             "Connection to server failed \n1:Please check if your local network is functioning "
             "properly\n2:Contact us via email or Telegram customer service to obtain a new server "
             "address \n3Customer service email: %1 \n4:Telegram: %2")
      .arg(email, chat);
}

void toast(PageContext& context, const Tr& text) {
  if (context.overlay != nullptr) context.overlay->showToast(context.texts.qtext(text));
}

// "Ok" of the new-host dialog; the dialog stays open in every case.
void submitNewHost(PageContext& context, const QString& typed) {
  const std::string host = typed.trimmed().toStdString();
  // The check comes before the save, so a malformed host never overwrites the stored one. A
  // failure here or in the save returns before the closing timer is started.
  if (checkNewHost(host) != NewHostCheck::Ok) return toast(context, kHostFormatError);
  if (!saveResolverHost(host)) return toast(context, texts::kInnerError);
  toast(context, kNewHostSaved);
  // The delay leaves time to read the toast. The callback captures nothing, so it still works if
  // the page or dialog is gone by then.
  QTimer::singleShot(kCloseAfterNewHostMs, qApp, [] {
    if (const auto& close = platformRequests().closeApplication) close();
  });
}

}  // namespace

NewHostCheck checkNewHost(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.find('.') == std::string_view::npos) {
    return NewHostCheck::FormatError;
  }
  const std::size_t scheme = trimmed.find("://");
  if (scheme != std::string_view::npos && trimmed.substr(0, scheme) != "https") {
    return NewHostCheck::FormatError;
  }
  return NewHostCheck::Ok;
}

// The stored value is the output of encryptPayload(), not the plain host, so whoever reads this
// key must reverse it. False means the preference was not stored.
bool saveResolverHost(const std::string& host) {
  return Preferences::get().set_text("resolveh", encryptPayload(host));
}

// The context and hostText are kept by pointer. hostText must live as long as the host widget,
// whose QPointer is the only guard before it is used.
AlertDialog* showNetworkErrorDialog(QWidget* host, PageContext& context, QString& hostText) {
  const AppLocalizations& t = context.texts;
  QPointer<QWidget> page(host);
  PageContext* ctx = &context;
  QString* text = &hostText;
  auto* dialog = new AlertDialog(
      host, t.qtext(kNetworkErrorTitle), networkErrorText(t), t.qtext(texts::kCancel),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/false);
  dialog->addButton(t.qtext(kOk), [page, ctx, text](AlertDialog& shown) {
    // accept() only hides the dialog and schedules its deletion, so the captured values are still
    // valid on the next line. Closing first keeps the two dialogs from being stacked.
    shown.accept();
    if (page) showNewHostDialog(page, *ctx, *text);
  });
  return dialog;
}

AlertDialog* showNewHostDialog(QWidget* host, PageContext& context, QString& hostText) {
  const AppLocalizations& t = context.texts;
  // Created without a parent; addContent() below gives it to the dialog's card. It starts with the
  // text typed last time.
  auto* field = new QLineEdit(hostText);
  field->setObjectName(QStringLiteral("newHostField"));
  field->setPlaceholderText(t.qtext(kNewHostLabel));
  // The text belongs to the page: written only while the page lives.
  QPointer<QWidget> page(host);
  QString* text = &hostText;
  QObject::connect(field, &QLineEdit::textChanged, field, [page, text](const QString& typed) {
    if (page) *text = typed;
  });
  PageContext* ctx = &context;
  auto* dialog = new AlertDialog(
      host, t.qtext(kNewHostTitle), t.qtext(kNewHostLabel), t.qtext(texts::kCancel),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
  dialog->addContent(field);
  // The plain field pointer is good for the button's lifetime, as both belong to the same card.
  dialog->addButton(t.qtext(kOk),
                    [ctx, field](AlertDialog&) { submitNewHost(*ctx, field->text()); });
  dialog->setIconVisible(false);
  return dialog;
}

}  // namespace tarnix::ui
