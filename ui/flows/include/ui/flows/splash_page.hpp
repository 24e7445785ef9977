#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

namespace tarnix::ui {

// The welcome page on "/splash" with its flows: the splash work when it is
// first shown, then the token login; the visitor link's registration.
QWidget* buildSplashPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
