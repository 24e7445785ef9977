/*
 * Stacks the page name, route and detail as centred, wrapping labels between two stretches that
 * keep them in the middle of the page; an empty text gets no label.
 */
#include "ui/pages/placeholder_page.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace tarnix::ui {

PlaceholderPage::PlaceholderPage(QString route, QString pageName, QString detail, QWidget* parent)
    : QWidget(parent),
      route_(std::move(route)),
      pageName_(std::move(pageName)),
      detail_(std::move(detail)) {
  setObjectName(QStringLiteral("placeholderPage"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  for (const QString& text : {pageName_, route_, detail_}) {
    if (text.isEmpty()) continue;
    auto* label = new QLabel(text, this);
    // Markup in a text is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  layout->addStretch();
}

}  // namespace tarnix::ui
