/*
 * Asks the user to confirm deleting the account, sends the request and, once the server agrees,
 * clears the local account state and goes to the login page. The dialog's button starts
 * cancelFromDialog, which runs cancelAccount and afterwards enables the button if the dialog still
 * exists. The local state is touched only after code 0, so a refusal or a failed request leaves
 * the user signed in.
 */
#include "ui/account/cancel_account.hpp"

#include <QCoroTimer>
#include <QPushButton>
#include <QTimer>

#include "ui/api/endpoints.hpp"
#include "ui/app/token_store.hpp"
#include "ui/connection/connect_flow.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/connection_status.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kCancelWarning{
    "After logging out of the account, it will be permanently deleted, and other devices that "
    "have already logged in to this account will also be unable to continue using it!",
    "请注意:\n [1] 一个设备仅支持注册一个账号,再次注册将失败,可登录其他账号!\n[2] "
    "注销账号后，账号将永久删除，其他已登录此账号的设备也将无法继续使用!"};
constexpr Tr kActiveAssets{"Failed to cancel account. You still have active subscriptions.",
                           "注销失败，您的账号下还有未过期的资产"};

void closeAllDialogs(QWidget* window) {
  if (window == nullptr) return;
  for (AlertDialog* open : window->findChildren<AlertDialog*>())
    open->accept();
}

}  // namespace

namespace {

// The dialog's button comes back once a cancellation that failed has ended.
QCoro::Task<void> cancelFromDialog(PageContext* context, QPointer<AlertDialog> dialog) {
  auto cancelling = cancelAccount(*context, dialog);
  co_await std::move(cancelling);
  if (dialog) dialog->button()->setEnabled(true);
}

}  // namespace

// Removes the stored token, stops a line that is up or coming up, and empties the lines. The
// session's user is reset last, so whatever reacts to that finds the rest already cleared.
QCoro::Task<void> forgetAccount(PageContext& context) {
  co_await TokenStore::get().remove();
  if (ConnectionStatusModel* status = context.status) {
    const TarnixStatus now = status->status();
    if (now == TarnixStatus::Connected || now == TarnixStatus::Connecting) stopLine(context);
    status->setCurrentRequest(std::nullopt);
  }
  LinesStore& lines = context.lines;
  lines.groups.clear();
  lines.specialLines.clear();
  lines.quickNodeId = 0;
  lines.delays.clear();
  // One notification after the four changes, so listeners do not see a half-cleared store.
  lines.notify();
  context.session.setSecret(std::nullopt);
  context.session.setUser(std::nullopt);
}

QCoro::Task<void> cancelAccount(PageContext& context, QPointer<AlertDialog> dialog) {
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  const auto error = [&](const QString& text) {
    if (overlay != nullptr) overlay->showError(text);
  };
  if (overlay != nullptr) {
    // The progress message is an Info that a tap can close, so it may be gone or replaced by the
    // time the answer arrives.
    overlay->showInfo(t.qtext(texts::kLoading), {.closeOnTap = true});
  }
  const QString progress = t.qtext(texts::kLoading);
  const auto& user = context.session.user();
  // With no user there is no uid to send; this ends with the same text as a failed request.
  if (!user) {
    error(t.qtext(texts::kNetworkError));
    co_return;
  }
  auto call = apiAccountCancel(user->uid);
  const auto answer = co_await std::move(call);
  if (!answer) {
    error(t.qtext(texts::kNetworkError));
    co_return;
  }
  if (answer->code == 0) {
    logInfo("account cancelled");
    co_await forgetAccount(context);
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(kCancelledAccountLeaveMs);
    // Waits without blocking the event loop, so the window keeps responding before the move to the
    // login page.
    co_await qCoro(pause).waitForTimeout();
    // The dialog's window and the navigator's may differ, so both are cleared of dialogs before
    // the route changes.
    if (dialog) closeAllDialogs(dialog->window());
    if (context.navigator != nullptr) {
      closeAllDialogs(context.navigator->window());
      context.navigator->go("/login");
    }
    // Closes just the message opened above; one of another kind or with another text has taken its
    // place and stays.
    if (overlay != nullptr && overlay->kind() == Overlay::Kind::Info && overlay->text() == progress)
      overlay->close();
  } else if (answer->code == 1008) {
    error(t.qtext(kActiveAssets));
  } else {
    // Shown for the usual time: closed at once, as a progress message would
    // be, nobody could read it.
    error(resultCodeText(answer->code, answer->msg.value_or("")));
  }
}

AlertDialog* openCancelAccount(PageContext& context, QWidget* from) {
  if (from == nullptr) return nullptr;
  const AppLocalizations& t = context.texts;
  PageContext* ctx = &context;
  auto* dialog = new AlertDialog(
      from, t.qtext(texts::kNotify), t.qtext(kCancelWarning), t.qtext(texts::kIKnow),
      [ctx](AlertDialog& shown) {
        QPointer<AlertDialog> open = &shown;
        // Disabled while the request runs, so a second click cannot send a second cancellation.
        shown.button()->setEnabled(false);
        [[maybe_unused]] auto running = cancelFromDialog(ctx, open);
      },
      /*dismissible=*/false);
  dialog->setObjectName(QStringLiteral("cancelAccountDialog"));
  dialog->addButton(t.qtext(texts::kCancel), [](AlertDialog& shown) { shown.accept(); });
  return dialog;
}

}  // namespace tarnix::ui
