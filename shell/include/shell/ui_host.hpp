// The UI application's entry into the main window: its view, made for the
// window with the messenger through which it reaches the shell. It starts
// using the channels once the window has installed them, after the view is
// made.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "channel/messenger.hpp"

namespace tarnix::shell {

QWidget* create_ui_view(channel::Messenger& messenger, const std::vector<std::string>& arguments,
                        QWidget* parent);

}  // namespace tarnix::shell
