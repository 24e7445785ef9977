/*
 * Shows the login flows' messages and dialogs on a Qt page, through the overlay and navigator held
 * by the shared context. Each call first checks that its target still exists and otherwise does
 * nothing, since a flow may finish after its page is gone. The device dialog is the one place that
 * calls back into the flow: its button starts the login, and the result decides whether the dialog
 * closes.
 */
#include "ui/flows/page_login_ui.hpp"

#include <QPushButton>

#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kRegisteredBefore{
    "This device has registered an account before and will log in with the old account",
    "当前设备以前注册过账号，将以旧账号登陆"};

// One run of the login behind the dialog's button, which waits meanwhile. A
// login that left the page closes the dialog; after a failed one the button
// may be pressed again.
QCoro::Task<void> proceedOnce(std::function<QCoro::Task<void>()> proceed,
                              QPointer<AlertDialog> dialog, QPointer<QWidget> page) {
  // The coroutine frame owns proceed by value, so its captures last until the login ends, even if
  // the dialog that held the original is destroyed.
  auto login = proceed();
  co_await std::move(login);
  if (!dialog) co_return;
  if (!page || !page->isVisible()) {
    dialog->accept();
    co_return;
  }
  dialog->button()->setEnabled(true);
}

}  // namespace

void PageLoginUi::loading(const QString& text, bool closable, bool alert) {
  if (!context_.overlay) return;
  if (alert)
    context_.overlay->showStatus(text, closable);
  else
    context_.overlay->showLoading(text, closable);
}

void PageLoginUi::error(const QString& text) {
  if (context_.overlay) context_.overlay->showError(text);
}

void PageLoginUi::closeOverlay() {
  if (context_.overlay) context_.overlay->close();
}

QCoro::Task<void> PageLoginUi::limitDialog(LimitDialog dialog) {
  QWidget* host = page_;
  if (host == nullptr) co_return;
  switch (dialog) {
    case LimitDialog::DeviceLimited:
      co_await showDeviceLimitedDialog(host, context_);
      break;
    case LimitDialog::AccountLimited:
      co_await showAccountLimitedDialog(host, context_);
      break;
    case LimitDialog::UseLimited:
      co_await showUseLimitedDialog(host, context_);
      break;
    case LimitDialog::VersionTooOld:
      co_await showVersionTooOldDialog(host, context_);
      break;
  }
}

QCoro::Task<void> PageLoginUi::deviceRegisteredDialog(std::function<QCoro::Task<void>()> proceed) {
  if (!page_) co_return;
  const AppLocalizations& t = context_.texts;
  QPointer<QWidget> page = page_;
  auto* dialog = new AlertDialog(
      page_, t.qtext(texts::kNotify), t.qtext(kRegisteredBefore), t.qtext(texts::kIKnow),
      [proceed, page](AlertDialog& shown) {
        // Disabled before the login starts, so a second press cannot run two logins at once;
        // proceedOnce enables it again.
        shown.button()->setEnabled(false);
        // Dropping the task does not stop it: a QCoro coroutine runs on without its Task object.
        [[maybe_unused]] auto running = proceedOnce(proceed, &shown, page);
      },
      /*dismissible=*/false);
  co_await untilClosed(dialog);
}

void PageLoginUi::openLogin() {
  if (context_.navigator) context_.navigator->push("/login");
}

}  // namespace tarnix::ui
