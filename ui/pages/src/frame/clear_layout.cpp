/*
 * Empties a layout, hiding each widget at once because deleteLater() keeps it alive until the
 * event loop runs.
 */
#include "ui/pages/clear_layout.hpp"

#include <QLayout>
#include <QWidget>

namespace tarnix::ui {

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace tarnix::ui
