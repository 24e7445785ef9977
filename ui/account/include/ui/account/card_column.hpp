// The scrolling column of cards that the list pages show (the announcements,
// the support tickets, a ticket's conversation).
#pragma once

#include <QList>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace tarnix::ui {

// A frameless scroll area whose content, named holderName, is the column.
QScrollArea* cardScrollArea(QVBoxLayout* column, const char* holderName);

// The column's widgets of one type, in order.
template <class Card>
QList<Card*> cardsOf(const QVBoxLayout* column) {
  QList<Card*> found;
  for (int i = 0; i < column->count(); ++i) {
    if (auto* card = qobject_cast<Card*>(column->itemAt(i)->widget())) found << card;
  }
  return found;
}

}  // namespace tarnix::ui
