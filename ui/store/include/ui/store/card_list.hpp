// The body the purchase records and the coupons share: a scrolled column of
// white cards on the page's grey, rebuilt from the page's list, with plain
// texts (backend texts are never read as markup).
#pragma once

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

namespace tarnix::ui {

// Lays the scrolled column into `page` and returns it; cards named
// `cardName` get the card style.
QVBoxLayout* makeCardList(QWidget* page, const char* cardName);

// A label that lets taps through to its card.
QLabel* cardLabel(const QString& text, const char* name, double scale = 1.0, bool bold = false);

// The centred text of an empty list.
QLabel* emptyListText(const QString& text);

// The cards named `cardName` the list holds now, in order.
QList<QWidget*> listedCards(const QVBoxLayout* list, const char* cardName);
// The button named `name` whose "id" property is `id` on the cards listed
// now; null when none has it.
QPushButton* listedButton(const QVBoxLayout* list, const char* cardName, const char* name,
                          qlonglong id);

// The texts of the labels of each card named `cardName`, in card order.
QList<QStringList> cardLabelTexts(const QVBoxLayout* list, const char* cardName);

}  // namespace tarnix::ui
