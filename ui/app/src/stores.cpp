/*
 * Holds the session and line data behind the pages and announces changes through Qt signals. A
 * login result passes through applyLoginResult into the settings, the session and the certificate
 * pins. A node list is regrouped by type, and a traffic report replaces the stored balance only
 * when it lowers the total.
 */
#include "ui/app/stores.hpp"

#include <fmt/format.h>

#include <algorithm>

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
  // Totals are compared, not parts: with 100 + 50 stored, a report of 120 + 10 is taken because
  // 130 < 150, while an equal or higher total changes nothing.
  if (flow + pflow < user_->flow + user_->pflow) {
    user_->flow = flow;
    user_->pflow = pflow;
    emit changed();
  }
  return user_->flow + user_->pflow;
}

void LinesStore::applyNodeList(const NodeList& list) {
  groups.clear();
  specialLines = list.special_node;
  quickNodeId = list.quick_node;
  for (const SharedNode& node : list.share_node) {
    // Groups keep the order in which their types first appear in the list.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const NodeGroup& g) { return g.nodetype == node.nodetype; });
    if (group == groups.end()) {
      groups.push_back(NodeGroup{node.nodetype, {node}});
    } else {
      group->nodes.push_back(node);
    }
  }
  emit changed();
}

std::size_t LinesStore::sharedNodeCount() const {
  std::size_t count = 0;
  for (const NodeGroup& group : groups)
    count += group.nodes.size();
  return count;
}

void LinesStore::setDelay(const std::string& tag, std::int64_t millis) {
  logDebug(fmt::format("setDelay tag{},delay:{}", tag, millis));
  delays[tag] = millis;
  emit delayChanged(QString::fromStdString(tag));
}

void applyLoginResult(const LoginResult& result, SessionStore& session, SettingsStore& settings) {
  settings.updateChecked = false;
  settings.notify();
  session.setUser(result.user_info);
  // An empty secret leaves the session's current one in place.
  if (!result.secret.empty()) session.setSecret(result.secret);
  setCertificatePins(result.finger);
}

}  // namespace tarnix::ui
