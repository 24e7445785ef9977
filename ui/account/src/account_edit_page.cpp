/*
 * Builds one form for four account changes (binding an e-mail, changing the e-mail, the nickname
 * or the password) and sends the change to the backend. The kind decides which fields the
 * constructor creates, and submit() checks only those. It then disables the button and starts one
 * coroutine, which awaits the answer, updates the session on success and ends in finish(), where
 * the button comes back and requestEnded is emitted. The page may be destroyed while a request
 * runs, so the coroutines hold a guarded pointer to it and their own copies of the typed text.
 */
#include "ui/account/account_edit_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/account/account_session.hpp"
#include "ui/api/endpoints.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_form_page.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/form_validators.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kBind{"Bind", "绑定"};
constexpr Tr kOk{"Ok", "确定"};
constexpr Tr kNickNameLabel{"NikeName", "昵称"};
constexpr Tr kInputNull{"Input Null", "未输入内容"};
constexpr Tr kBindDone{"Bind Sucessful", "绑定成功"};
constexpr Tr kChangeDone{"Change Success", "修改成功"};
constexpr Tr kEmailInUse{"This email has been used, please change to another one",
                         "邮箱被占用，请换一个邮箱"};
constexpr char32_t kNickNameFieldIcon = 0xE7FD;  // Material "person"

constexpr int kMaxBodyWidth = 640;

// The switch has no default, so that a compiler can point out a kind added without a route; the
// last return serves only values outside the enumeration.
const char* routeOf(AccountEdit kind) {
  switch (kind) {
    case AccountEdit::BindEmail:
      return "/user_bind_account";
    case AccountEdit::ChangeEmail:
      return "/user_change_email";
    case AccountEdit::ChangeNickName:
      return "/user_change_name";
    case AccountEdit::ChangePassword:
      return "/user_change_pw";
  }
  return "";
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setObjectName(QStringLiteral("editDivider"));
  line->setFixedHeight(1);
  return line;
}

// What the page shows; nothing once it is gone.
struct EditUi {
  // Becomes null by itself when the page is destroyed. Test it again after a co_await, since the
  // page may go during the wait.
  QPointer<AccountEditPage> page;
  // A plain pointer that is still used after the page has gone, so the context must outlive the
  // running requests.
  PageContext* context;

  QString text(const Tr& pair) const { return context->texts.qtext(pair); }
  // The overlay is reached through the context and works without the page, so this does not test
  // `page`; callers do where the notice depends on it.
  void notice(const QString& shown) const {
    if (context->overlay != nullptr) context->overlay->showStatus(shown, /*closeOnTap=*/true);
  }
  void success(const Tr& pair) const {
    if (context->overlay != nullptr) context->overlay->showSuccess(text(pair));
  }
  void codeNotice(std::int64_t code, const std::optional<std::string>& msg) const {
    notice(resultCodeText(code, msg.value_or("")));
  }
  // Each coroutine below ends here, whether the change was accepted, refused or got no answer;
  // otherwise the button would stay disabled. It is enabled before the signal, so a slot may
  // submit again.
  void finish() const {
    if (!page) return;
    page->setSubmitEnabled(true);
    emit page->requestEnded();
  }
};

// The strings are taken by value because they have to live in the coroutine: submit() returns at
// the first suspension and its locals are gone.
QCoro::Task<void> bindEmail(EditUi ui, std::int64_t uid, std::string email, std::string password,
                            std::string invite) {
  auto call = apiBindEmail(uid, std::move(email), std::move(password), std::move(invite));
  const auto answer = co_await std::move(call);
  // With no answer, or with the page gone, no notice is shown and the session stays as it was.
  if (answer && ui.page) {
    if (answer->code == 0) {
      if (answer->data) co_await adoptReturnedUser(ui.context->session, *answer->data);
      ui.success(kBindDone);
    } else if (answer->code == 1010) {
      ui.notice(ui.text(kEmailInUse));
    } else if (answer->code == 1024) {
      ui.notice(ui.text(kInviteFormatError));
      // Only the refused code is emptied; the typed e-mail and password stay for the next try.
      if (ui.page) ui.page->inviteField()->clear();
    } else {
      ui.codeNotice(answer->code, answer->msg);
    }
  }
  ui.finish();
}

// The e-mail and nickname changes: the typed text at once, then the server's
// copy of the user.
QCoro::Task<void> changeUserText(EditUi ui, AccountEdit kind, std::int64_t uid, std::string text) {
  // The text is passed without a move, because it is needed again for the session once the answer
  // is in.
  auto call =
      kind == AccountEdit::ChangeEmail ? apiChangeEmail(uid, text) : apiChangeNickName(uid, text);
  const auto answer = co_await std::move(call);
  if (answer && ui.page) {
    SessionStore& session = ui.context->session;
    if (answer->code == 0) {
      if (kind == AccountEdit::ChangeEmail)
        updateUserEmail(session, text);
      else
        updateUserNickName(session, text);
      // Shown before the refresh, so the message depends on the change alone. The button stays
      // disabled until the refresh has ended too.
      ui.success(kChangeDone);
      auto refresh = refreshUserInfo(session);
      co_await std::move(refresh);
    } else if (answer->code == 1010 && kind == AccountEdit::ChangeEmail) {
      // Reached for an e-mail change only. A nickname refused with 1010 gets the general notice
      // below, as this text speaks of an e-mail.
      ui.notice(ui.text(kEmailInUse));
    } else {
      ui.codeNotice(answer->code, answer->msg);
    }
  }
  ui.finish();
}

// A new password's answer counts even when the page has gone: the record and
// the token it returns replace the old ones.
QCoro::Task<void> changePassword(EditUi ui, std::int64_t uid, std::string password) {
  auto call = apiChangePassword(uid, std::move(password));
  const auto answer = co_await std::move(call);
  // The page is deliberately not tested here, so a refusal is also reported after the page has
  // gone, while the success message needs the page.
  if (answer) {
    if (answer->code == 0) {
      if (answer->data) co_await adoptReturnedUser(ui.context->session, *answer->data);
      if (ui.page) ui.success(kChangeDone);
    } else {
      ui.codeNotice(answer->code, answer->msg);
    }
  }
  ui.finish();
}

}  // namespace

// A field the kind does not use is not created, and submit() reads a null pointer as "not part of
// this form". Binding has e-mail, password and an optional invitation code; each other kind has a
// single field.
AccountEditPage::AccountEditPage(PageContext& context, AccountEdit kind, QWidget* parent)
    : QWidget(parent), context_(context), kind_(kind) {
  const AppLocalizations& t = context.texts;
  setObjectName(QStringLiteral("accountEditPage"));

  auto* card = new QWidget(this);
  card->setObjectName(QStringLiteral("formCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* fields = new QVBoxLayout(card);
  fields->setContentsMargins(24, 20, 24, 20);
  fields->setSpacing(8);
  const auto addDivider = [&] { fields->addWidget(divider(card)); };
  if (kind == AccountEdit::BindEmail || kind == AccountEdit::ChangeEmail) {
    email_ = addAccountField(fields, card, t.qtext(kEmailLabel), {}, kMailFieldIcon);
    addDivider();
  }
  if (kind == AccountEdit::BindEmail || kind == AccountEdit::ChangePassword) {
    password_ = addAccountField(fields, card, t.qtext(kPasswordLabel), t.qtext(kPasswordHint),
                                kLockFieldIcon);
    password_->setEchoMode(QLineEdit::Password);
    addDivider();
  }
  if (kind == AccountEdit::BindEmail) {
    invite_ = addAccountField(fields, card, t.qtext(kInviteCodeLabel), t.qtext(kInviteHint),
                              kInviteFieldIcon);
    addDivider();
  }
  if (kind == AccountEdit::ChangeNickName) {
    nickName_ = addAccountField(fields, card, t.qtext(kNickNameLabel), {}, kNickNameFieldIcon);
    nickName_->setMaxLength(kNickNameMax);
    counter_ = new QLabel(card);
    counter_->setObjectName(QStringLiteral("nickNameCounter"));
    counter_->setAlignment(Qt::AlignRight);
    const auto count = [this] {
      // size() counts UTF-16 units, as the field's maximum length does, so the counter and the
      // limit agree; an emoji outside the basic plane adds 2.
      counter_->setText(QStringLiteral("%1/%2").arg(nickName_->text().size()).arg(kNickNameMax));
    };
    // textChanged fires only on a change, so the first call is made by hand to show the count of
    // 0.
    count();
    // With the counter as context object, the connection ends when the label is destroyed and the
    // lambda cannot write to a deleted one.
    connect(nickName_, &QLineEdit::textChanged, counter_, count);
    fields->addWidget(counter_);
    addDivider();
  }
  submit_ = addAccountSubmit(fields, card, t.qtext(kind == AccountEdit::BindEmail ? kBind : kOk));
  connect(submit_, &QPushButton::clicked, this, &AccountEditPage::submit);

  auto* content = new QWidget(this);
  content->setMaximumWidth(kMaxBodyWidth);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 16, 0, 24);
  body->setSpacing(16);
  body->addWidget(card);
  if (kind == AccountEdit::BindEmail) addAccountNotesCard(body, content, t);
  body->addStretch(1);
  auto* centred = new QHBoxLayout(this);
  centred->setContentsMargins(24, 0, 24, 0);
  // Fills the width up to kMaxBodyWidth and is centred beyond it: in a page 1000 wide, the margins
  // leave 952, the content takes 640 and 156 stay free on each side.
  centred->addWidget(content, 1);

  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#accountEditPage { background: #f2f4f7; }"
                               "#editDivider { background: #e3e7ec; border: none; }") +
                kAccountPageStyle);
}

// Keeps the flag and the button in step. submit() tests the flag, so a direct call is held back as
// well as a click.
void AccountEditPage::setSubmitEnabled(bool enabled) {
  submitEnabled_ = enabled;
  submit_->setEnabled(enabled);
}

// The checks run in the order of the fields; the first that fails shows its toast and returns. All
// of them come before the button is disabled, so a failed check has nothing to undo.
void AccountEditPage::submit() {
  if (!submitEnabled_) return;
  Overlay* overlay = context_.overlay;
  const auto toast = [&](const Tr& pair) {
    if (overlay != nullptr) overlay->showToast(context_.texts.qtext(pair));
  };
  // A missing field gives an empty string, which would fail validation; that is why each check
  // below tests the pointer first.
  const std::string email = email_ != nullptr ? email_->text().toStdString() : std::string();
  const std::string password =
      password_ != nullptr ? password_->text().toStdString() : std::string();
  const std::string invite = invite_ != nullptr ? invite_->text().toStdString() : std::string();
  const std::string nickName =
      nickName_ != nullptr ? nickName_->text().toStdString() : std::string();

  if (email_ != nullptr && !isValidEmail(email)) {
    email_->clear();
    return toast(kEmailFormatError);
  }
  if (password_ != nullptr && !isValidPassword(password)) return toast(kPasswordFormatError);
  // The code is optional: empty passes, anything typed must be valid.
  if (invite_ != nullptr && !invite.empty() && !isValidInviteCode(invite))
    return toast(kInviteFormatError);
  if (nickName_ != nullptr && nickName.empty()) return toast(kInputNull);
  const auto& user = context_.session.user();
  if (!user) return toast(texts::kInnerError);

  if (overlay != nullptr) overlay->showInfo(QStringLiteral("loading"));
  // Must come before the coroutine starts. A QCoro task runs at once up to its first suspension,
  // so one that finished immediately would enable the button in finish(), and disabling it
  // afterwards would leave it stuck.
  setSubmitEnabled(false);
  const EditUi ui{this, &context_};
  // Copied, because the coroutines may replace the session's user that `user` refers to.
  const std::int64_t uid = user->uid;
  switch (kind_) {
    case AccountEdit::BindEmail: {
      // Dropping the task object at the end of the block does not cancel it: an unfinished QCoro
      // coroutine carries on by itself and reports through finish().
      [[maybe_unused]] auto running = bindEmail(ui, uid, email, password, invite);
      break;
    }
    case AccountEdit::ChangeEmail: {
      [[maybe_unused]] auto running = changeUserText(ui, kind_, uid, email);
      break;
    }
    case AccountEdit::ChangeNickName: {
      [[maybe_unused]] auto running = changeUserText(ui, kind_, uid, nickName);
      break;
    }
    case AccountEdit::ChangePassword: {
      [[maybe_unused]] auto running = changePassword(ui, uid, password);
      break;
    }
  }
}

namespace {

// The one kind selects both the fields and the route, so the two cannot disagree.
QWidget* framedEditPage(PageContext& context, AccountEdit kind) {
  auto* page = new AccountEditPage(context, kind);
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, frameBackButton(context)),
                          std::string(routeOf(kind)));
}

}  // namespace

// This builder and the three below differ only in the kind they fix; the route parameters are
// ignored.
QWidget* buildBindEmailPage(PageContext& context, const RouteParams&) {
  return framedEditPage(context, AccountEdit::BindEmail);
}
QWidget* buildChangeEmailPage(PageContext& context, const RouteParams&) {
  return framedEditPage(context, AccountEdit::ChangeEmail);
}
QWidget* buildChangeNickNamePage(PageContext& context, const RouteParams&) {
  return framedEditPage(context, AccountEdit::ChangeNickName);
}
QWidget* buildChangePasswordPage(PageContext& context, const RouteParams&) {
  return framedEditPage(context, AccountEdit::ChangePassword);
}

}  // namespace tarnix::ui
