/*
 * Keeps the user record in the session store up to date, from single edited fields, a fresh server
 * answer or a record returned by a call. Changes replace the record through setUser instead of
 * altering it in place.
 */
#include "ui/account/account_session.hpp"

#include "ui/api/endpoints.hpp"
#include "ui/flows/post_login_setup.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

namespace {

void updateUserText(SessionStore& session, std::string UserRecord::*field,
                    const std::string& text) {
  // An empty text keeps the old value, so these helpers cannot clear a field.
  if (text.empty() || !session.user()) return;
  UserRecord user = *session.user();
  user.*field = text;
  session.setUser(std::move(user));
}

}  // namespace

void updateUserEmail(SessionStore& session, const std::string& email) {
  updateUserText(session, &UserRecord::email, email);
}

void updateUserNickName(SessionStore& session, const std::string& nickName) {
  updateUserText(session, &UserRecord::nick_name, nickName);
}

// An error means the request itself failed; false means there is no user, a nonzero code or no
// data; true means the stored user was replaced.
QCoro::Task<std::expected<bool, BException>> refreshUserInfo(SessionStore& session) {
  if (!session.user()) co_return false;
  auto call = apiUserInfo(session.user()->uid);
  const auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->code != 0 || !answer->data) co_return false;
  session.setUser(*answer->data);
  co_return true;
}

QCoro::Task<void> refreshUserAfterPayment(SessionStore& session) {
  auto refreshing = refreshUserInfo(session);
  const auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    logError("user refresh after payment failed", enumText(refreshed.error()));
  } else if (!*refreshed) {
    logError("user refresh after payment refused");
  }
}

QCoro::Task<void> adoptReturnedUser(SessionStore& session, UserRecord user) {
  // Copied out first, because the move below may leave user.token empty.
  const std::string token = user.token;
  session.setUser(std::move(user));
  auto saving = saveToken(token);
  if (!co_await std::move(saving)) logError("could not store the login token");
}

}  // namespace tarnix::ui
