// The four pages that change the account: bind an e-mail and a password to a
// visitor account ("/user_bind_account", with an optional invitation code and
// the account notes below), and change the e-mail ("/user_change_email"), the
// nickname ("/user_change_name") or the password ("/user_change_pw"). Each
// checks its text before anything is sent, runs one request at a time, and
// stays open after a success with the texts as typed.
#pragma once

#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnix::ui {

enum class AccountEdit { BindEmail, ChangeEmail, ChangeNickName, ChangePassword };

class AccountEditPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kNickNameMax = 16;

  AccountEditPage(PageContext& context, AccountEdit kind, QWidget* parent = nullptr);

  AccountEdit kind() const { return kind_; }
  // Null where the page has no such field.
  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* inviteField() const { return invite_; }
  QLineEdit* nickNameField() const { return nickName_; }
  QLabel* nickNameCounter() const { return counter_; }
  QPushButton* submitButton() const { return submit_; }

  bool submitEnabled() const { return submitEnabled_; }
  void setSubmitEnabled(bool enabled);

  // The button: the checks, then the request.
  void submit();

 signals:
  // A request has ended in any way and the button is back.
  void requestEnded();

 private:
  PageContext& context_;
  AccountEdit kind_;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* invite_ = nullptr;
  QLineEdit* nickName_ = nullptr;
  QLabel* counter_ = nullptr;
  QPushButton* submit_ = nullptr;
  bool submitEnabled_ = true;
};

QWidget* buildBindEmailPage(PageContext& context, const RouteParams& params);
QWidget* buildChangeEmailPage(PageContext& context, const RouteParams& params);
QWidget* buildChangeNickNamePage(PageContext& context, const RouteParams& params);
QWidget* buildChangePasswordPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
