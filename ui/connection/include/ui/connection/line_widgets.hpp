// The pieces the line list is made of: a card with a header and rows between
// thin dividers, a tappable row with the line's flag and a trailing arrow,
// and the chip of a feature word.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <string_view>

class QVBoxLayout;

namespace tarnix::ui {

// A label that shows its text as it is, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent);

// The country's flag at the given size (the default flag for unknown codes).
QPixmap countryFlagPixmap(std::string_view code, int size);

class LineCard : public QWidget {
  Q_OBJECT

 public:
  // The header's title is plain text; `trailing` goes at the header's right.
  LineCard(const QString& objectName, const QString& title, QWidget* trailing = nullptr,
           QWidget* parent = nullptr);

  QLabel* title() const { return title_; }
  void addRow(QWidget* row);
  int rowCount() const { return rows_; }

 private:
  QLabel* title_;
  QVBoxLayout* column_;
  int rows_ = 0;
};

class LineRow : public QWidget {
  Q_OBJECT

 public:
  LineRow(std::string_view country, QWidget* parent = nullptr);

  // The column beside the flag that the row's texts go into.
  QVBoxLayout* details() const { return details_; }
  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }
  // What a click on the row does.
  void tap();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QVBoxLayout* details_;
  std::function<void()> onTap_;
};

class FeatureChip : public QLabel {
  Q_OBJECT

 public:
  FeatureChip(std::string_view word, QWidget* parent = nullptr);
};

}  // namespace tarnix::ui
