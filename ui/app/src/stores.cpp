#include "ui/app/stores.hpp"

#include <fmt/format.h>

#include "ui/api/api_client.hpp"
#include "ui/i18n/app_logger.hpp"

namespace tarnix::ui {

void SessionStore::setUser(std::optional<UserRecord> user) {
  user_ = std::move(user);
  emit changed();
}

void SessionStore::setSecret(std::optional<std::string> secret) {
  secret_ = std::move(secret);
  emit changed();
}

std::optional<std::int64_t> SessionStore::applyTraffic(std::int64_t flow, std::int64_t pflow) {
  if (!user_) return std::nullopt;
  if (flow + pflow < user_->flow + user_->pflow) {
    user_->flow = flow;
    user_->pflow = pflow;
    emit changed();
  }
  return user_->flow + user_->pflow;
}

void LinesStore::setDelay(const std::string& tag, std::int64_t millis) {
  logDebug(fmt::format("setDelay tag{},delay:{}", tag, millis));
  delays[tag] = millis;
  emit changed();
}

void applyLoginResult(const LoginResult& result, SessionStore& session, SettingsStore& settings) {
  settings.updateChecked = false;
  settings.notify();
  session.setUser(result.user_info);
  if (!result.secret.empty()) session.setSecret(result.secret);
  setCertificatePins(result.finger);
}

}  // namespace tarnix::ui
