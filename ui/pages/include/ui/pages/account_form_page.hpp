// The two account forms the welcome page opens: the password login ("/login":
// e-mail and password) and the registration ("/regist": the same with an
// optional invitation code, and the account notes below). A form checks its
// texts in a fixed order before anything is sent, shows what is wrong as a
// toast, and runs at most one request at a time.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string_view>

#include "ui/app/page_context.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/i18n/tr.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tarnix::ui {

enum class AccountForm { Login, Register };

// The first check the texts fail, in the forms' order; none when all pass.
// An empty invitation code passes.
enum class FormProblem { None, Email, Password, InviteCode };
FormProblem checkAccountForm(std::string_view email, std::string_view password,
                             std::optional<std::string_view> inviteCode = std::nullopt);

// The notes under the registration form (also shown where an e-mail is bound).
extern const Tr kAccountNotes;

// The fields' captions, hints and the toasts of a text that fails its check,
// shared by every page that edits the account.
inline constexpr const Tr& kEmailLabel = texts::kEmail;
inline constexpr Tr kPasswordLabel{"Password", "密码"};
inline constexpr Tr kPasswordHint{"6-12 digit numbers with letters", "6-12位数字加字母"};
inline constexpr Tr kInviteCodeLabel{"Invite Code", "邀请码"};
inline constexpr Tr kInviteHint{"optional", "选填"};
inline constexpr Tr kEmailFormatError{"Email Format Error", "邮件格式错误"};
inline constexpr Tr kPasswordFormatError{"Password Format Error", "密码格式错误"};
inline constexpr Tr kInviteFormatError{"Invite code Error", "邀请码校验失败"};

// Material Icons code points of the fields' leading icons.
inline constexpr char32_t kMailFieldIcon = 0xEF27;
inline constexpr char32_t kLockFieldIcon = 0xE897;
inline constexpr char32_t kInviteFieldIcon = 0xE7FE;

// A caption over a one-line field with a leading icon (Material Icons code
// point), added to the column; and the style of the account pages' cards.
QLineEdit* addAccountField(QVBoxLayout* column, QWidget* parent, const QString& label,
                           const QString& hint, char32_t icon);
// The button under the fields, and the notes card (its label returned).
QPushButton* addAccountSubmit(QVBoxLayout* column, QWidget* parent, const QString& text);
QLabel* addAccountNotesCard(QVBoxLayout* column, QWidget* parent, const AppLocalizations& texts);
extern const QString kAccountPageStyle;

class AccountFormPage : public QWidget {
  Q_OBJECT

 public:
  AccountFormPage(PageContext& context, AccountForm form, QWidget* parent = nullptr);

  AccountForm form() const { return form_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* inviteField() const { return invite_; }  // null on the login form
  QPushButton* submitButton() const { return submit_; }
  QLabel* notes() const { return notes_; }  // null on the login form

  bool submitEnabled() const { return submitEnabled_; }
  // False while the form's request runs: the button is disabled.
  void setSubmitEnabled(bool enabled);
  void clearPassword();

 signals:
  // The texts passed the checks; the button is disabled until the request
  // ends (setSubmitEnabled(true)).
  void submitted(const QString& email, const QString& password, const QString& inviteCode);

 private:
  void submit();

  PageContext& context_;
  AccountForm form_;
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* invite_ = nullptr;
  QPushButton* submit_;
  QLabel* notes_ = nullptr;
  bool submitEnabled_ = true;
};

}  // namespace tarnix::ui
