/*
 * Takes the user from the splash screen or a submitted form to a completed login. Each request
 * goes through withHostFailover and is then sorted: no answer is a network error, code 0 with an
 * account leads to completeLogin, and other codes pick a dialog, a message or the plain code text.
 * runSplash passes a stored token on to tokenLogin. The flows touch no widgets, only LoginUi, and
 * hold it and the context by reference, so both must outlive the coroutine.
 */
#include "ui/flows/login_flows.hpp"

#include <fmt/format.h>

#include <QCoroTimer>
#include <QTimer>

#include "ui/api/endpoints.hpp"
#include "ui/api/host_failover.hpp"
#include "ui/app/start_up.hpp"
#include "ui/app/token_store.hpp"
#include "ui/flows/post_login_setup.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/state/rule_files.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {

namespace {

constexpr int kLoginTries = 10;

constexpr Tr kDeviceRegistered{"This device has already registered an account",
                               "本设备已经注册过账号"};
constexpr Tr kWrongPassword{"Account or Password Error", "用户名或密码错误"};
constexpr Tr kInviteCodeError{"Invite code Error", "邀请码校验失败"};
constexpr Tr kEmailTaken{"This email has been used, please change to another one",
                         "邮箱被占用，请换一个邮箱"};

QString tr(const PageContext& context, const Tr& pair) {
  return context.texts.qtext(pair);
}

// An empty result means the code has no dialog, so callers can use it as a condition: 1023 gives
// AccountLimited, 1024 gives nothing. Callers that dereference it directly have to test the code
// first.
std::optional<LimitDialog> limitDialogOf(std::int64_t code) {
  switch (code) {
    case 1018:
      return LimitDialog::DeviceLimited;
    case 1023:
      return LimitDialog::AccountLimited;
    case 1027:
      return LimitDialog::UseLimited;
    case 1035:
      return LimitDialog::VersionTooOld;
    default:
      return std::nullopt;
  }
}

// Runs on by itself: a QCoro task whose handle is dropped finishes and frees
// itself.
template <class T>
void detach(QCoro::Task<T> task) {
  [[maybe_unused]] auto dropped = std::move(task);
}

// Drops the bool of completeLogin to fit the dialog's callback type. The account is taken by
// value, so the coroutine owns it while it runs.
QCoro::Task<void> finishLogin(PageContext& context, LoginResult result) {
  co_await completeLogin(context, std::move(result));
}

}  // namespace

QString resultCodeText(std::int64_t code, const std::string& msg) {
  return QString::fromStdString(fmt::format("error[{}] : {}] ", code, msg));
}

QString errorCodeText(std::int64_t code) {
  return QStringLiteral("Error Code:%1").arg(code);
}

// The rule files come first; if they cannot be prepared, the stored settings are not loaded
// either.
bool prepareSplash(SettingsStore& settings) {
  const auto prepared = ensureAclDefaults();
  if (!prepared) {
    logDebug("prepare conf file failed!:" + prepared.error());
    return false;
  }
  logDebug("prepared the default rule files");
  loadStoredSettings(settings);
  return true;
}

QCoro::Task<void> runSplash(LoginUi& ui, PageContext& context) {
  // Started before the preparation so that its time counts towards the minimum: 300 ms of work
  // leaves 700 ms to wait. A failure is also reported only after that second.
  QTimer minimum;
  minimum.setSingleShot(true);
  minimum.start(1000);
  const bool prepared = prepareSplash(context.settings);
  if (minimum.isActive()) co_await qCoro(minimum).waitForTimeout();
  if (!prepared) {
    ui.error(tr(context, texts::kInnerError));
    co_return;
  }
  const auto token = co_await TokenStore::get().read();
  if (!token || token->empty()) {
    ui.markNoToken();
    co_return;
  }
  ui.loading(tr(context, texts::kLoading), true);
  co_await tokenLogin(ui, context, *token);
}

QCoro::Task<void> tokenLogin(LoginUi& ui, PageContext& context, std::string token) {
  // Named locals for the call and its task: g++ 12 mishandles temporaries in a
  // co_await expression.
  const auto call = [token] { return apiTokenLogin(token); };
  auto failover = withHostFailover(call, kLoginTries);
  const auto answer = co_await std::move(failover);
  if (!answer) {
    logError("token login failed", enumText(answer.error()));
    ui.markRequestFailed();
    ui.loading(tr(context, texts::kNetworkError), true);
    co_return;
  }
  // A page left during the request ends the flow here, whatever the code: even a 0 completes no
  // login, and a 1006 leaves the stored token in place.
  if (!ui.pageShown()) co_return;
  const auto code = answer->code;
  if (code == 0) {
    if (!answer->data) co_return ui.error(tr(context, texts::kInnerError));
    logDebug("token login succeeded");
    // Not waited for: the overlay shown before stays until it is replaced.
    detach(completeLogin(context, *answer->data));
  } else if (code == 1006 || code == 1018) {
    // Here 1018 leads back to the login page instead of opening its limit dialog. The removal is
    // awaited before that page opens, so it cannot delete a token that a later login stores.
    ui.closeOverlay();
    co_await TokenStore::get().remove();
    renewDeviceId(context.bridge);
    ui.openLogin();
  } else if (code == 1023 || code == 1027 || code == 1035) {
    // The dereference holds because limitDialogOf has an entry for each of these three codes.
    co_await ui.limitDialog(*limitDialogOf(code));
  } else {
    ui.loading(resultCodeText(code, answer->msg.value_or("")), false, true);
  }
}

QCoro::Task<void> visitorRegister(LoginUi& ui, PageContext& context) {
  logDebug("visitor registration");
  const auto call = [] { return apiUserCreate(); };
  auto failover = withHostFailover(call, kLoginTries);
  const auto answer = co_await std::move(failover);
  logDebug("visitor registration answered");
  if (!answer) {
    // The failure is marked even when the page is hidden, but the overlay belongs to the root, so
    // a message now would cover whichever page is shown instead.
    ui.markRequestFailed();
    if (ui.pageShown()) ui.loading(tr(context, texts::kNetworkError), true);
    co_return;
  }
  if (!ui.pageShown()) co_return;
  const auto code = answer->code;
  if (code == 0) {
    if (!answer->data) co_return ui.error(tr(context, texts::kInnerError));
    // Passed by value, so the detached login keeps its own account after this flow and its answer
    // are gone.
    detach(completeLogin(context, *answer->data));
  } else if (code == 1005) {
    ui.error(tr(context, kDeviceRegistered));
  } else if (const auto dialog = limitDialogOf(code)) {
    co_await ui.limitDialog(*dialog);
  } else {
    ui.loading(resultCodeText(code, answer->msg.value_or("")), false);
  }
}

QCoro::Task<void> submitLogin(LoginUi& ui, PageContext& context, std::string email,
                              std::string password) {
  // Captured by copy and not moved on, so each run of the call sends the same email and password.
  const auto call = [email, password] { return apiUserLogin(email, password); };
  auto failover = withHostFailover(call, kLoginTries);
  const auto answer = co_await std::move(failover);
  if (!answer) {
    ui.error(tr(context, texts::kNetworkError));
    co_return;
  }
  const auto code = answer->code;
  if (code == 0) {
    if (!answer->data) co_return ui.error(tr(context, texts::kInnerError));
    // Awaited, unlike in the token and visitor flows, so the form's submit button comes back only
    // once the login has ended.
    co_await completeLogin(context, *answer->data);
  } else if (code == 1006 || code == 1008) {
    ui.clearPassword();
    ui.error(tr(context, kWrongPassword));
  } else if (const auto dialog = limitDialogOf(code)) {
    co_await ui.limitDialog(*dialog);
  } else {
    ui.loading(resultCodeText(code, answer->msg.value_or("")), true);
  }
}

QCoro::Task<void> submitRegister(LoginUi& ui, PageContext& context, std::string email,
                                 std::string password, std::string inviteCode) {
  const auto call = [email, password, inviteCode] {
    return apiUserRegister(email, password, inviteCode);
  };
  auto failover = withHostFailover(call, kLoginTries);
  const auto answer = co_await std::move(failover);
  if (!answer) {
    ui.error(tr(context, texts::kNetworkError));
    co_return;
  }
  const auto code = answer->code;
  if (code == 0) {
    if (!answer->data) co_return ui.error(tr(context, texts::kInnerError));
    co_await completeLogin(context, *answer->data);
  } else if (code == 201) {
    if (!answer->data) {
      logError("registration answered 201 without an account");
      co_return ui.error(tr(context, texts::kInnerError));
    }
    // The callback only starts the login; it is no coroutine itself, since
    // g++ 12 frees a coroutine lambda's captures twice.
    PageContext* ctx = &context;
    // The dialog's button may run the callback again after a failure, so the callback keeps its
    // own account and hands a fresh copy to each attempt.
    const LoginResult account = *answer->data;
    const std::function<QCoro::Task<void>()> proceed = [ctx, account] {
      return finishLogin(*ctx, account);
    };
    co_await ui.deviceRegisteredDialog(proceed);
  } else if (code == 1035 || code == 1027) {
    // Only these two codes open a dialog here; 1018 and 1023 fall through to the plain code text
    // at the end.
    co_await ui.limitDialog(*limitDialogOf(code));
  } else if (code == 1024) {
    ui.loading(tr(context, kInviteCodeError), true, true);
  } else if (code == 1010) {
    ui.loading(tr(context, kEmailTaken), true, true);
  } else {
    ui.loading(resultCodeText(code, answer->msg.value_or("")), true);
  }
}

}  // namespace tarnix::ui
