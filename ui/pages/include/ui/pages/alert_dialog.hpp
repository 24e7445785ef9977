// An alert dialog inside the window: an alert icon over a bold title, a
// content text and one button, on a barrier that dims the window and takes
// its input. A tap on the barrier closes the dialog when it is dismissible.
#pragma once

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
  QLabel* title_;
  QLabel* content_;
  QPushButton* button_;
  bool dismissible_;
  bool open_ = true;
};

}  // namespace tarnix::ui
