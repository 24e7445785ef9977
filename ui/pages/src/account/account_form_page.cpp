/*
 * Builds the login and registration forms as one page and hands out their input once it passes the
 * format checks. The form kind decides whether the invite code field and the notes card exist. A
 * click on the submit button, or Return in the password field, leads to submit(), which stops at
 * the first bad field or else disables itself and emits submitted(). From then on the page refuses
 * input until setSubmitEnabled(true) is called.
 */
#include "ui/pages/account_form_page.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/pages/form_validators.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kTitle{"login", "登陆"};
constexpr Tr kLogin{"login", "登陆"};
constexpr Tr kRegister{"Regist Account", "注册账号"};

constexpr int kMaxBodyWidth = 640;

// The validators decode their text as UTF-8, while QString holds UTF-16.
std::string utf8(const QString& text) {
  return text.toStdString();
}

}  // namespace

QLineEdit* addAccountField(QVBoxLayout* column, QWidget* parent, const QString& label,
                           const QString& hint, char32_t icon) {
  auto* caption = new QLabel(label, parent);
  caption->setTextFormat(Qt::PlainText);
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(hint);
  field->addAction(QIcon(menuIconPixmap(icon, false, QColor(0x60, 0x6c, 0x7a), 20)),
                   QLineEdit::LeadingPosition);
  field->setMinimumHeight(36);
  column->addWidget(caption);
  column->addWidget(field);
  return field;
}

// Connecting the button is left to the caller. The spacing goes in first, so it separates the
// button from the last field.
QPushButton* addAccountSubmit(QVBoxLayout* column, QWidget* parent, const QString& text) {
  auto* submit = new QPushButton(text, parent);
  submit->setObjectName(QStringLiteral("submitButton"));
  submit->setMinimumHeight(40);
  column->addSpacing(12);
  column->addWidget(submit);
  return submit;
}

// Returns the label inside the card, not the card itself. Plain text format keeps the line breaks
// between the numbered notes.
QLabel* addAccountNotesCard(QVBoxLayout* column, QWidget* parent, const AppLocalizations& texts) {
  auto* card = new QWidget(parent);
  card->setObjectName(QStringLiteral("notesCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* notes = new QLabel(texts.qtext(kAccountNotes), card);
  notes->setTextFormat(Qt::PlainText);
  notes->setWordWrap(true);
  auto* notesColumn = new QVBoxLayout(card);
  notesColumn->setContentsMargins(16, 12, 16, 12);
  notesColumn->addWidget(notes);
  column->addWidget(card);
  return notes;
}

// The card rules match by object name, so a page using this string must name its cards "formCard"
// and "notesCard".
const QString kAccountPageStyle = QStringLiteral(
    "#formCard { background: white; border-radius: 12px; }"
    "#notesCard { background: white; border: 1px solid #c9d2dc; border-radius: 12px; }"
    "#notesCard QLabel { color: #4a5563; }"
    // The password shows a bullet per character on every form.
    "QLineEdit { lineedit-password-character: 8226; }");

const Tr kAccountNotes{
    "1: The bound email is only for identity verification, and the official will not send "
    "advertising emails\n2: After binding the email, you can use the email to log in to the same "
    "account on multiple devices\n3: Please share your account carefully as there is a limit on "
    "the number of devices that can be logged in with the same account",
    "1:绑定的邮箱仅为了身份验证，官方不会发送广告邮件.\n2:"
    "绑定邮箱后，可以使用邮箱在多台设备登录同一"
    "个账号.\n3:请慎重分享您的账号，同一个账号登录的设备数量有限制.\n4:"
    "输入邀请码，邀请人和被邀请人都"
    "有额外福利"};

// Reports only the first problem, in the order email, password, invite code. No invite code
// (nullopt) and an empty one both pass, so the code is optional: with a valid email and "secret1",
// an invite of "" gives None, but "abc" gives InviteCode because a code needs 6 to 18 characters.
FormProblem checkAccountForm(std::string_view email, std::string_view password,
                             std::optional<std::string_view> inviteCode) {
  if (!isValidEmail(email)) return FormProblem::Email;
  if (!isValidPassword(password)) return FormProblem::Password;
  if (inviteCode && !inviteCode->empty() && !isValidInviteCode(*inviteCode)) {
    return FormProblem::InviteCode;
  }
  return FormProblem::None;
}

AccountFormPage::AccountFormPage(PageContext& context, AccountForm form, QWidget* parent)
    : QWidget(parent), context_(context), form_(form) {
  const AppLocalizations& t = context.texts;
  setObjectName(QStringLiteral("accountFormPage"));

  // Top bar: back (to the page below, when there is one) and the title.
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("backButton"));
  back->setText(QStringLiteral("\u2190"));
  back->setAutoRaise(true);
  connect(back, &QToolButton::clicked, this, [this] {
    if (context_.navigator != nullptr) context_.navigator->pop();
  });
  auto* title = new QLabel(t.qtext(kTitle), this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  title->setFont(bold);
  auto* topBar = new QHBoxLayout;
  topBar->setContentsMargins(12, 8, 12, 8);
  topBar->addWidget(back);
  topBar->addWidget(title);
  topBar->addStretch(1);

  auto* card = new QWidget(this);
  card->setObjectName(QStringLiteral("formCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* fields = new QVBoxLayout(card);
  fields->setContentsMargins(24, 20, 24, 20);
  fields->setSpacing(8);
  email_ = addAccountField(fields, card, t.qtext(kEmailLabel), {}, kMailFieldIcon);
  password_ = addAccountField(fields, card, t.qtext(kPasswordLabel), t.qtext(kPasswordHint),
                              kLockFieldIcon);
  password_->setEchoMode(QLineEdit::Password);
  // For a login form invite_ stays null, and submit() uses that to tell that there is no code to
  // check.
  if (form == AccountForm::Register) {
    invite_ = addAccountField(fields, card, t.qtext(kInviteCodeLabel), t.qtext(kInviteHint),
                              kInviteFieldIcon);
  }
  submit_ =
      addAccountSubmit(fields, card, t.qtext(form == AccountForm::Login ? kLogin : kRegister));
  connect(submit_, &QPushButton::clicked, this, &AccountFormPage::submit);
  // Return goes through the button's click, so it does nothing while the button is disabled.
  connect(password_, &QLineEdit::returnPressed, submit_, &QPushButton::click);

  // Both cards share one column, centred and at most 640 wide.
  auto* content = new QWidget(this);
  content->setMaximumWidth(kMaxBodyWidth);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 8, 0, 24);
  body->setSpacing(16);
  body->addWidget(card);
  if (form == AccountForm::Register) notes_ = addAccountNotesCard(body, content, t);
  body->addStretch(1);
  // The content takes the width up to its maximum and the two stretches share the rest: a page 800
  // wide leaves 752 inside the margins, so the content gets 640 and each side 56.
  auto* centred = new QHBoxLayout;
  centred->setContentsMargins(24, 0, 24, 0);
  centred->addStretch(0);
  centred->addWidget(content, 1);
  centred->addStretch(0);

  // A QWidget subclass without its own paintEvent needs this to draw a style sheet background.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#accountFormPage { background: #f2f4f7; }") + kAccountPageStyle);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(topBar);
  column->addLayout(centred, 1);
}

// Flag and button change together: the button blocks clicks, the flag blocks direct calls of
// submit().
void AccountFormPage::setSubmitEnabled(bool enabled) {
  submitEnabled_ = enabled;
  submit_->setEnabled(enabled);
}

void AccountFormPage::clearPassword() {
  password_->clear();
}

void AccountFormPage::submit() {
  if (!submitEnabled_) return;
  const QString email = email_->text();
  const QString password = password_->text();
  const QString invite = invite_ != nullptr ? invite_->text() : QString();
  // The optional view passed to the check points into this string, so it must stay alive during
  // the call.
  const std::string inviteText = utf8(invite);
  const FormProblem problem = checkAccountForm(
      utf8(email), utf8(password),
      invite_ != nullptr ? std::optional<std::string_view>(inviteText) : std::nullopt);
  Overlay* overlay = context_.overlay;
  const AppLocalizations& t = context_.texts;
  switch (problem) {
    case FormProblem::Email:
      // Only a bad email is wiped; a rejected password or invite code stays in its field for
      // correction.
      email_->clear();
      if (overlay != nullptr) overlay->showToast(t.qtext(kEmailFormatError));
      return;
    case FormProblem::Password:
      if (overlay != nullptr) overlay->showToast(t.qtext(kPasswordFormatError));
      return;
    case FormProblem::InviteCode:
      if (overlay != nullptr) overlay->showToast(t.qtext(kInviteFormatError));
      return;
    case FormProblem::None:
      break;
  }
  if (overlay != nullptr) overlay->showInfo(QStringLiteral("loading"));
  // Disabled before the signal goes out: a directly connected slot may call setSubmitEnabled(true)
  // at once, and disabling afterwards would undo that.
  setSubmitEnabled(false);
  emit submitted(email, password, invite);
}

}  // namespace tarnix::ui
