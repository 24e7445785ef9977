/*
 * Builds the scrolled column of cards for a list page, makes the labels its cards are composed of,
 * and reads cards, buttons and texts back out of the layout. A page creates the column once, then
 * adds widgets that bear the card name it gave. That name is both the style selector and the key
 * by which the lookups tell cards from other layout items, so the same name has to be used
 * throughout.
 */
#include "ui/store/card_list.hpp"

#include <QScrollArea>

namespace tarnix::ui {

// The page needs its object name before this call, because the style sheet is built from it here,
// and no layout of its own yet, because one is installed here.
QVBoxLayout* makeCardList(QWidget* page, const char* cardName) {
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("cardListBody"));
  auto* list = new QVBoxLayout(holder);
  list->setContentsMargins(16, 12, 16, 16);
  list->setSpacing(10);
  scroll->setWidget(holder);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(scroll);
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(QStringLiteral("#%1, #cardListBody { background: #f2f4f7; }"
                                     "#%2 { background: white; border: 1px solid #e3e7ec;"
                                     " border-radius: 12px; }"
                                     "#divider { background: #e3e7ec; }"
                                     "#muted, #emptyText { color: #8a94a1; }"
                                     "#highlight { color: #3d7bf2; }"
                                     "#amount { color: #e5484d; }"
                                     "#convertLink { color: #3d7bf2; border: none; }"
                                     "#changeRemark { color: #3d7bf2; border: none;"
                                     " text-decoration: underline; padding: 0; }")
                          .arg(page->objectName(), QString::fromLatin1(cardName)));
  return list;
}

QLabel* cardLabel(const QString& text, const char* name, double scale, bool bold) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  // A click on the text goes through to the widget beneath the label.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (scale != 1.0 || bold) {
    QFont font = label->font();
    font.setBold(bold);
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
  }
  return label;
}

QLabel* emptyListText(const QString& text) {
  QLabel* empty = cardLabel(text, "emptyText");
  empty->setAlignment(Qt::AlignCenter);
  empty->setContentsMargins(0, 120, 0, 0);
  return empty;
}

QList<QWidget*> listedCards(const QVBoxLayout* list, const char* cardName) {
  QList<QWidget*> cards;
  for (int i = 0; i < list->count(); ++i) {
    // Stretches and nested layouts have no widget and give null here.
    QWidget* card = list->itemAt(i)->widget();
    if (card != nullptr && card->objectName() == QLatin1String(cardName)) cards << card;
  }
  return cards;
}

QPushButton* listedButton(const QVBoxLayout* list, const char* cardName, const char* name,
                          qlonglong id) {
  for (QWidget* card : listedCards(list, cardName)) {
    // The search is recursive, so buttons inside nested layouts are found too; the id is the
    // dynamic property "id" set on the button.
    for (QPushButton* button : card->findChildren<QPushButton*>(QString::fromLatin1(name))) {
      if (button->property("id").toLongLong() == id) return button;
    }
  }
  return nullptr;
}

QList<QStringList> cardLabelTexts(const QVBoxLayout* list, const char* cardName) {
  QList<QStringList> cards;
  for (QWidget* card : listedCards(list, cardName)) {
    QStringList texts;
    for (const QLabel* label : card->findChildren<QLabel*>())
      texts << label->text();
    cards << texts;
  }
  return cards;
}

}  // namespace tarnix::ui
