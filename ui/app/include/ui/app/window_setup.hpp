#pragma once

class QWidget;

namespace tarnix::ui {

// The window options of the UI: 960 x 720 centred on its screen, at least
// 460 x 640, an opaque white background, shown in the task bar; then shown and
// focused.
void setupMainWindow(QWidget* window);

}  // namespace tarnix::ui
