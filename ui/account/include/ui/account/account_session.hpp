// Changes of the signed-in user's record that the account pages make: the
// typed e-mail or nickname at once, the server's copy after a change, and a
// returned record that replaces the held one with its token kept as the
// login token.
#pragma once

#include <QCoro/QCoroTask>
#include <expected>
#include <string>

#include "ui/api/records/enums.hpp"
#include "ui/api/records/user.hpp"
#include "ui/app/stores.hpp"

namespace tarnix::ui {

// Nothing for an empty text or without a user record.
void updateUserEmail(SessionStore& session, const std::string& email);
void updateUserNickName(SessionStore& session, const std::string& nickName);

// The server's copy of the user replaces the held record (true); false
// without a user record or for a code other than 0 with data. A failed
// request comes back as its error.
QCoro::Task<std::expected<bool, BException>> refreshUserInfo(SessionStore& session);

// After a payment, asked without anyone waiting for it: refreshUserInfo, whose
// failure (a failed request, a refusal) is logged here and leaves the held
// record as it was.
QCoro::Task<void> refreshUserAfterPayment(SessionStore& session);

// The record a bind or a password change returned becomes the session's user
// and its token the stored login token.
QCoro::Task<void> adoptReturnedUser(SessionStore& session, UserRecord user);

}  // namespace tarnix::ui
