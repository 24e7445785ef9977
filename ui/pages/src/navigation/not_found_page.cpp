/*
 * Shows the inner-error text, centred, as the content of a desktop frame that is given the
 * not-found route and fills the whole page, since the layout around it has no margins.
 */
#include "ui/pages/not_found_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/i18n/common_texts.hpp"
#include "ui/pages/desktop_frame.hpp"

namespace tarnix::ui {

NotFoundPage::NotFoundPage(PageContext& context, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("notFoundPage"));
  auto* text = new QLabel(context.texts.qtext(texts::kInnerError));
  text->setObjectName(QStringLiteral("notFoundText"));
  text->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new DesktopFrame(context, text, nullptr, std::string(kNotFoundRoute), this));
}

}  // namespace tarnix::ui
