/*
 * Puts a column of cards into a frameless scroll area, on a holder widget whose object name lets
 * style sheets reach its background.
 */
#include "ui/account/card_column.hpp"

#include <QScrollArea>

namespace tarnix::ui {

QScrollArea* cardScrollArea(QVBoxLayout* column, const char* holderName) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget;
  holder->setObjectName(QString::fromLatin1(holderName));
  holder->setLayout(column);
  scroll->setWidget(holder);
  return scroll;
}

}  // namespace tarnix::ui
