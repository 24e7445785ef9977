// The menu's and the tab bars' icons, given as Material Icons code points:
// drawn with that font where the system has it, else with a plain symbol of
// the default font.
#pragma once

#include <QColor>
#include <QPixmap>

namespace tarnix::ui {

QPixmap menuIconPixmap(char32_t codePoint, bool mirrored, const QColor& color, int size);

}  // namespace tarnix::ui
