#include "ui/app/app_globals.hpp"

namespace tarnix::ui {

AppGlobals& AppGlobals::get() {
  // Never freed: read until the process ends.
  static auto* globals = new AppGlobals();
  return *globals;
}

}  // namespace tarnix::ui
