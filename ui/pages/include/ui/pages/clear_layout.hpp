// Emptying a layout that a page rebuilds from its state.
#pragma once

class QLayout;

namespace tarnix::ui {

// Takes every item out of the layout. Its widgets are hidden at once and
// deleted when control is back in the event loop: the widget that asked for
// the rebuild (a card's own button) may still be running.
void clearLayout(QLayout* layout);

}  // namespace tarnix::ui
