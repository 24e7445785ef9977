// The routes "/login" and "/regist": the account forms with their requests.
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

namespace tarnix::ui {

QWidget* buildLoginPage(PageContext& context, const RouteParams& params);
QWidget* buildRegisterPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
