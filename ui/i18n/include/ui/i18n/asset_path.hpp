// Assets are named "assets/..." throughout the UI and compiled into the
// program as Qt resources.
#pragma once

#include <QString>
#include <string_view>

namespace tarnix::ui {

// ":/assets/images/x.png" for "assets/images/x.png"; a path outside "assets/"
// is returned as it is. Makes sure the resources are registered.
QString assetPath(std::string_view path);

}  // namespace tarnix::ui
