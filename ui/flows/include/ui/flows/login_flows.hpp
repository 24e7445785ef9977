// The flows of the first screens: the splash work behind the welcome page,
// the login with the stored token, the visitor account, and the answers to the
// password login and registration forms. Every success ends in completeLogin.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <string>

#include "ui/app/page_context.hpp"
#include "ui/i18n/tr.hpp"

namespace tarnix::ui {

// The dialogs a result code can open (account limits and the old version).
enum class LimitDialog { DeviceLimited, AccountLimited, UseLimited, VersionTooOld };

// What the flows show and where they lead, on the page that started them.
class LoginUi {
 public:
  virtual ~LoginUi() = default;
  // False once the page that started the flow is gone or hidden.
  virtual bool pageShown() const = 0;
  // The overlay: a spinner (or with `alert`, an alert icon) with a text, which
  // a tap closes when `closable`; an error message closed after 2 s; close.
  virtual void loading(const QString& text, bool closable, bool alert = false) = 0;
  virtual void error(const QString& text) = 0;
  virtual void closeOverlay() = 0;
  // Waits until the dialog is closed.
  virtual QCoro::Task<void> limitDialog(LimitDialog dialog) = 0;
  // The "this device registered an account before" dialog; its button runs
  // `proceed`.
  virtual QCoro::Task<void> deviceRegisteredDialog(std::function<QCoro::Task<void>()> proceed) = 0;
  virtual void markNoToken() = 0;
  virtual void markRequestFailed() = 0;
  virtual void openLogin() = 0;
  virtual void clearPassword() = 0;
};

// Copies the default rule files and starts loading the stored settings.
bool prepareSplash(SettingsStore& settings);

// Once, when the welcome page is first shown: at least 1 s, then the token
// login when a token is stored.
QCoro::Task<void> runSplash(LoginUi& ui, PageContext& context);

QCoro::Task<void> tokenLogin(LoginUi& ui, PageContext& context, std::string token);
QCoro::Task<void> visitorRegister(LoginUi& ui, PageContext& context);
// The forms' requests after their own checks; they wait for completeLogin.
QCoro::Task<void> submitLogin(LoginUi& ui, PageContext& context, std::string email,
                              std::string password);
QCoro::Task<void> submitRegister(LoginUi& ui, PageContext& context, std::string email,
                                 std::string password, std::string inviteCode);

// "error[" + code + "] : " + msg + "] "
QString resultCodeText(std::int64_t code, const std::string& msg);
// "Error Code:" + code
QString errorCodeText(std::int64_t code);

}  // namespace tarnix::ui
