// The first page ("/splash"): the product header, alone and centred while
// the splash work runs, and, once no stored login token was found, the entry
// buttons below it (account login, registration and the visitor link).
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"

class QLabel;
class QPushButton;

namespace tarnix::ui {

inline constexpr std::string_view kWelcomeImage = "assets/images/wel_earth.png";

class WelcomePage : public QWidget {
  Q_OBJECT

 public:
  explicit WelcomePage(PageContext& context, QWidget* parent = nullptr);

  // No login token is stored: the entry buttons appear, for good.
  void markNoToken();
  // A request of the page ended without an answer: from now on a double
  // click on the header image asks for the network-error dialog.
  void markRequestFailed();

  bool showEntryButtons() const { return showEntryButtons_; }
  bool requestFailed() const { return requestFailed_; }
  // The new-host field's text: it survives closing and reopening the dialog.
  QString& newHostText() { return newHostText_; }

  QPushButton* loginButton() const { return login_; }
  QPushButton* registerButton() const { return register_; }
  QLabel* visitorLink() const { return visitor_; }
  QLabel* headerImage() const { return image_; }

 signals:
  // The page is shown for the first time: the splash work starts.
  void firstShown();
  // The login button pushed "/login"; the registration button "/regist".
  void loginClicked();
  void registerClicked();
  // The visitor link: the visitor registration starts.
  void visitorClicked();
  // A double click on the header image after a failed request: the
  // network-error dialog is open.
  void networkErrorDialogRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PageContext& context_;
  bool showEntryButtons_ = false;
  bool requestFailed_ = false;
  bool shownOnce_ = false;
  QString newHostText_;
  QLabel* image_;
  QWidget* entry_;
  QPushButton* login_;
  QPushButton* register_;
  QLabel* visitor_;
};

}  // namespace tarnix::ui
