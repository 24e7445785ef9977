#pragma once

#include <functional>
#include <string>

namespace tarnix::ui {

// Opens a web address with the desktop's default handler (the browser).
// Tests put a recorder in its place.
using OpenUrl = std::function<void(const std::string& url)>;
OpenUrl systemUrlLauncher();

}  // namespace tarnix::ui
