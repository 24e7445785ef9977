#pragma once

#include <QIcon>

namespace tarnix::shell {

// The program's icon, drawn at the sizes the window and the tray ask for.
QIcon app_icon();

}  // namespace tarnix::shell
