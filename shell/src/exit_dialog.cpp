/*
 * Asks whether to end the program or keep it running in the tray. The answer is the dialog's
 * result code: the id of the chosen button, or 0 when the window is closed without a choice.
 */
#include "shell/exit_dialog.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix::shell {

ExitDialog::ExitDialog(QWidget* owner, bool offer_background)
    // A caption without a close button.
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QStringLiteral("退出"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("> 退出应用，终止服务"), this));
  // Without a tray there would be no icon to bring a hidden window back, so only the exit button
  // is made.
  if (offer_background)
    layout->addWidget(new QLabel(QStringLiteral("> 驻留后台，保持运行，最小化到系统托盘"), this));
  auto* buttons = new QHBoxLayout();
  exit_ = new QPushButton(QStringLiteral("退出应用"), this);
  exit_->setDefault(true);
  buttons->addWidget(exit_);
  connect(exit_, &QPushButton::clicked, this, [this] { done(IDC_EXIT_APP); });
  if (offer_background) {
    buttons->addStretch();
    background_ = new QPushButton(QStringLiteral("后台运行"), this);
    // Keeps this button from becoming the default when it gets the focus; exit_ stays the default.
    background_->setAutoDefault(false);
    buttons->addWidget(background_);
    connect(background_, &QPushButton::clicked, this, [this] { done(IDC_RUN_BACKGROUND); });
  }
  layout->addLayout(buttons);
}

void ExitDialog::keyPressEvent(QKeyEvent* event) {
  // The question has no cancel: Escape leaves it open.
  if (event->key() == Qt::Key_Escape) return event->accept();
  QDialog::keyPressEvent(event);
}

void ExitDialog::closeEvent(QCloseEvent* event) {
  // Closed by the window manager: nothing chosen, the main window stays.
  event->accept();
  // MainWindow::ask_exit takes 0 in its default branch and does nothing.
  done(0);
}

}  // namespace tarnix::shell
