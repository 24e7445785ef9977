// The entries of the desktop side menu, for the user the session holds: the
// sections of the service, some only for certain roles or e-mail states.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/app/page_context.hpp"
#include "ui/i18n/tr.hpp"

namespace tarnix::ui {

// What a tap on an entry with its own action runs instead of navigating.
using MenuAction = std::function<void(PageContext&, QWidget* menu)>;

struct MenuSubEntry {
  std::string route;
  char32_t icon = 0;  // Material Icons code point
  Tr label;
  MenuAction action;  // set: a tap runs it and does not navigate
};

struct MenuEntry {
  std::string route;  // "" for a group
  char32_t icon = 0;
  Tr label;
  bool mirroredInRtl = false;      // the icon is mirrored in right-to-left text
  std::vector<MenuSubEntry> subs;  // empty for a plain entry

  bool isGroup() const { return !subs.empty(); }
};

// The dialog that closes the account: the account pages set it at start-up.
// Until then the "Cancle Account" entry opens nothing.
void setCancelAccountOpener(MenuAction opener);
// What the menu entry and the account centre's row run: the dialog over
// `from`'s window, or nothing while no opener is set.
void openCancelAccountDialog(PageContext& context, QWidget* from);

std::vector<MenuEntry> sideMenuEntries(const SessionStore& session);

}  // namespace tarnix::ui
