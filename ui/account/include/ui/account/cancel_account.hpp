// Closing the account for good. The dialog warns what that means; its
// confirm button asks the backend, and on success the application forgets
// everything of the account (login token, user, secret, lines, the running
// connection) and goes to the login page with nothing behind it. Any other
// answer leaves the account, the token and the dialog as they were.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"

namespace tarnix::ui {

// After the backend's yes, before the login page replaces everything.
inline constexpr int kCancelledAccountLeaveMs = 1000;

// The dialog over from's window; a tap outside does not close it. Its first
// button runs cancelAccount (disabled while it runs), the second closes it.
AlertDialog* openCancelAccount(PageContext& context, QWidget* from);

// The request and what follows; `dialog` may be gone by then.
QCoro::Task<void> cancelAccount(PageContext& context, QPointer<AlertDialog> dialog);

// What a cancelled account leaves behind, emptied: the stored token, the
// user, the secret, the lines with their quick pick and delays, the current
// request; a line that is up or coming up is stopped.
QCoro::Task<void> forgetAccount(PageContext& context);

}  // namespace tarnix::ui
