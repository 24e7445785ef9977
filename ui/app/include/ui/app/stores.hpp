// The change-notifying state holders at the root of the UI: the session, the
// lines, the settings and the announcements. Each tells its listeners after
// every change (`changed`). The connection status model and the order watcher
// are holders of their own.
#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/api/records/announcements.hpp"
#include "ui/api/records/enums.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/api/records/market.hpp"
#include "ui/api/records/site_settings.hpp"
#include "ui/api/records/user.hpp"
#include "ui/state/core_config.hpp"

namespace tarnix::ui {

class SessionStore : public QObject {
  Q_OBJECT

 public:
  const std::optional<UserRecord>& user() const { return user_; }
  const std::optional<std::string>& secret() const { return secret_; }
  void setUser(std::optional<UserRecord> user);
  void setSecret(std::optional<std::string> secret);

  // The traffic the core reports (in K): it only ever lowers the user's. The
  // user's total after the update; nothing while no one is signed in.
  std::optional<std::int64_t> applyTraffic(std::int64_t flow, std::int64_t pflow);

 signals:
  void changed();

 private:
  std::optional<UserRecord> user_;
  std::optional<std::string> secret_;
};

// The shared nodes of one node type, in list order.
struct NodeGroup {
  std::string nodetype;
  std::vector<SharedNode> nodes;
};

class LinesStore : public QObject {
  Q_OBJECT

 public:
  // In the order in which each node type first appears in the backend's list.
  std::vector<NodeGroup> groups;
  std::vector<SpecialLine> specialLines;
  std::int64_t quickNodeId = 0;
  std::map<std::string, std::int64_t> delays;  // by line tag, in milliseconds

  // A new node list: its dedicated lines, its shared nodes grouped by node
  // type and its quick node; the delays stay.
  void applyNodeList(const NodeList& list);
  std::size_t sharedNodeCount() const;

  // A probe's result; replaces an older delay of the tag. Tells only the
  // listeners of that tag's delay (delayChanged), not `changed`.
  void setDelay(const std::string& tag, std::int64_t millis);
  void notify() { emit changed(); }

 signals:
  void changed();
  void delayChanged(const QString& tag);
};

class SettingsStore : public QObject {
  Q_OBJECT

 public:
  SiteSettings site;
  Config config;
  WindowsRunMode runMode = WindowsRunMode::System;
  bool updateChecked = false;
  // The store's catalogue, fetched once per run by the store page (and again
  // on its "Refresh"); none until then.
  std::optional<MarketCatalog> marketCatalog;

  void setMarketCatalog(MarketCatalog catalog) {
    marketCatalog = std::move(catalog);
    emit changed();
  }
  void notify() { emit changed(); }

 signals:
  void changed();
};

class AnnouncementStore : public QObject {
  Q_OBJECT

 public:
  std::vector<AnnouncementRecord> announcements;

  void notify() { emit changed(); }

 signals:
  void changed();
};

// After a login: the update check is due again, the session takes the user
// and (when the result carries one) the secret, and the pins become the
// result's.
void applyLoginResult(const LoginResult& result, SessionStore& session, SettingsStore& settings);

}  // namespace tarnix::ui
