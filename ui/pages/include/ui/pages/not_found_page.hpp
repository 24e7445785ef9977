// The page shown where a route has no valid page: a path no route has, or
// parameters the route cannot use. It sits in the desktop frame under the
// route "/404" and shows the internal-error text.
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"

namespace tarnix::ui {

inline constexpr std::string_view kNotFoundRoute = "/404";

class NotFoundPage : public QWidget {
  Q_OBJECT

 public:
  explicit NotFoundPage(PageContext& context, QWidget* parent = nullptr);
};

}  // namespace tarnix::ui
