/*
 * Builds the login and registration pages from one form widget and sends what the user submits.
 * Each submit starts a runSubmit coroutine, which picks the request by the form's kind and shows
 * the outcome through FormLoginUi. That coroutine can outlive the page, so it shares ownership of
 * the adapter and reaches the form through a QPointer.
 */
#include "ui/flows/account_forms.hpp"

#include <memory>

#include "ui/flows/page_login_ui.hpp"
#include "ui/pages/account_form_page.hpp"

namespace tarnix::ui {

namespace {

class FormLoginUi : public PageLoginUi {
 public:
  FormLoginUi(AccountFormPage* form, PageContext& context)
      : PageLoginUi(form, context), form_(form) {}

  void clearPassword() override {
    if (form_) form_->clearPassword();
  }

 private:
  QPointer<AccountFormPage> form_;
};

// The request of one submit; the button comes back when it has ended in any
// way, unless the page has gone (a completed login leaves it).
QCoro::Task<void> runSubmit(std::shared_ptr<FormLoginUi> ui, QPointer<AccountFormPage> form,
                            PageContext* context, std::string email, std::string password,
                            std::string inviteCode) {
  // Read before the first co_await: a QCoro task starts at once, inside the signal, so the form
  // still exists. After an await the pointer may be null.
  const AccountForm kind = form->form();
  if (kind == AccountForm::Login) {
    auto login = submitLogin(*ui, *context, std::move(email), std::move(password));
    co_await std::move(login);
  } else {
    auto registration =
        submitRegister(*ui, *context, std::move(email), std::move(password), std::move(inviteCode));
    co_await std::move(registration);
  }
  if (form) form->setSubmitEnabled(true);
}

QWidget* buildForm(PageContext& context, AccountForm kind) {
  auto* form = new AccountFormPage(context, kind);
  auto ui = std::make_shared<FormLoginUi>(form, context);
  PageContext* ctx = &context;
  QObject::connect(
      form, &AccountFormPage::submitted, form,
      [ui, form, ctx](const QString& email, const QString& password, const QString& invite) {
        // Dropping the task does not cancel it. The copied shared_ptr keeps the adapter alive even
        // when the form, and this lambda with it, is deleted.
        [[maybe_unused]] auto running = runSubmit(ui, form, ctx, email.toStdString(),
                                                  password.toStdString(), invite.toStdString());
      });
  return form;
}

}  // namespace

QWidget* buildLoginPage(PageContext& context, const RouteParams&) {
  return buildForm(context, AccountForm::Login);
}

QWidget* buildRegisterPage(PageContext& context, const RouteParams&) {
  return buildForm(context, AccountForm::Register);
}

}  // namespace tarnix::ui
