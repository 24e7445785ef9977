/*
 * Hands the shell's request for a view straight to the UI application's factory, arguments
 * unchanged.
 */
#include "shell/ui_host.hpp"

#include "ui/app/ui_app.hpp"

namespace tarnix::shell {

QWidget* create_ui_view(channel::Messenger& messenger, const std::vector<std::string>& arguments,
                        QWidget* parent) {
  return ui::create_ui_app(messenger, arguments, parent);
}

}  // namespace tarnix::shell
