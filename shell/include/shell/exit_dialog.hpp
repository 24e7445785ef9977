// The exit question asked when the main window is closed: exit the
// application and stop the service, or keep running in the background with a
// tray icon. Without a tray only the first choice is offered. Escape does
// nothing; Enter takes the default choice, exit.
#pragma once

#include <QDialog>

class QPushButton;

namespace tarnix::shell {

// The dialog's results, as its buttons are numbered.
inline constexpr int IDC_EXIT_APP = 102;
inline constexpr int IDC_RUN_BACKGROUND = 103;

class ExitDialog : public QDialog {
  Q_OBJECT

 public:
  ExitDialog(QWidget* owner, bool offer_background);

  QPushButton* exit_button() const { return exit_; }
  QPushButton* background_button() const { return background_; }  // null without a tray

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QPushButton* exit_ = nullptr;
  QPushButton* background_ = nullptr;
};

}  // namespace tarnix::shell
