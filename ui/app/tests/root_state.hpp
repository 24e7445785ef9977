// The root state a page stands on, for tests: a messenger with no shell behind
// it (a test installs the handlers it needs), the holders and the page context
// over them.
#pragma once

#include "channel/messenger.hpp"
#include "ui/app/bridge_client.hpp"
#include "ui/app/page_context.hpp"
#include "ui/app/stores.hpp"
#include "ui/i18n/app_localizations.hpp"

namespace tarnix::ui {

struct TestRootState {
  explicit TestRootState(const AppLocalizations& texts = AppLocalizationsEn::instance())
      : context{bridge, texts, session, lines, settings, announcements} {}

  channel::Messenger messenger;
  BridgeClient bridge{messenger};
  SessionStore session;
  LinesStore lines;
  SettingsStore settings;
  AnnouncementStore announcements;
  PageContext context;
};

}  // namespace tarnix::ui
