// What a page of the UI reaches: the shell's bridge, the texts of the chosen
// language, the root state holders, the navigator and the overlay. The root
// (UiApp) owns all of them and outlives every page; the order watcher
// follows the payments of the whole run.
#pragma once

#include "ui/app/bridge_client.hpp"
#include "ui/app/stores.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

class ConnectionStatusModel;
class Navigator;
class Overlay;
class OrderWatcher;

struct PageContext {
  BridgeClient& bridge;
  const AppLocalizations& texts;
  SessionStore& session;
  LinesStore& lines;
  SettingsStore& settings;
  AnnouncementStore& announcements;
  ConnectionStatusModel* status = nullptr;
  Navigator* navigator = nullptr;
  Overlay* overlay = nullptr;
  OrderWatcher* orders = nullptr;
};

}  // namespace tarnix::ui
