// An alert dialog inside the window: an alert icon over a bold title, a
// content text and its buttons in a row, on a barrier that dims the window
// and takes its input. A tap on the barrier closes the dialog when it is
// dismissible. An empty content text is not shown.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace tarnix::ui {

class AlertDialog : public QWidget {
  Q_OBJECT

 public:
  // Shown at once over host's window. onButton runs on the button; it
  // decides itself whether the dialog closes (accept()).
  AlertDialog(QWidget* host, QString title, QString content, QString buttonText,
              std::function<void(AlertDialog&)> onButton, bool dismissible);
  ~AlertDialog() override;

  QString title() const;
  QString content() const;
  QPushButton* button() const { return button_; }
  // Every button, left to right; the constructor's is the first.
  QList<QPushButton*> buttons() const { return buttons_; }
  // One more button at the right end of the row.
  QPushButton* addButton(QString text, std::function<void(AlertDialog&)> onButton);
  // A widget under the content text (a field, say); the dialog takes it.
  void addContent(QWidget* widget);
  void setIconVisible(bool visible);
  bool dismissible() const { return dismissible_; }
  bool isOpen() const { return open_; }

  // A tap on the barrier, outside the dialog.
  void tapOutside();
  // Closes the dialog; it is deleted afterwards.
  void accept();

 signals:
  // Once, when the dialog closes (also when it goes with its window).
  void finished();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fitCard();

  QWidget* card_;
  QWidget* icon_;
  QLabel* title_;
  QLabel* content_;
  QPushButton* button_;
  QList<QPushButton*> buttons_;
  bool dismissible_;
  bool open_ = true;
};

// Finished once the dialog has closed (also when it went with its window),
// resumed from the event loop.
QCoro::Task<void> untilClosed(AlertDialog* dialog);

}  // namespace tarnix::ui
