// The account forms before any request: the order of their checks, what each
// failed check shows and empties, and one request at a time.
#include "ui/pages/account_form_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "root_state.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {
namespace {

// Puts the real navigator and overlay into a visible window, so the tests click through the forms
// as a user would. No server takes part: the tests watch only the submitted signal and the
// overlay.
struct FormFixture : ::testing::Test, TestRootState {
  FormFixture() {
    context.overlay = &overlay;
    window.resize(800, 600);
    navigator.resize(800, 600);
    window.show();
  }
  // Returning to "/splash" first means that every form is opened anew above the same page. A form
  // from an earlier call must not be used after this, as its page has been left.
  AccountFormPage* open(std::string_view location) {
    navigator.go("/splash");
    navigator.push(location);
    auto* form = qobject_cast<AccountFormPage*>(navigator.currentPage());
    EXPECT_NE(form, nullptr);
    return form;
  }

  // Declared before the navigator and the overlay, which take its address. Members are destroyed
  // in reverse order, so the window outlives both.
  QWidget window;
  Navigator navigator{context,
                      buildAppRoutes({.byPath = {{"/login", formOf(AccountForm::Login)},
                                                 {"/regist", formOf(AccountForm::Register)}}}),
                      {},
                      &window};
  Overlay overlay{&window};

  // The kind is captured by value, because the factory runs long after this call has returned.
  static PageFactory formOf(AccountForm kind) {
    return [kind](PageContext& context, const RouteParams&) {
      return new AccountFormPage(context, kind);
    };
  }
};

TEST_F(FormFixture, ChecksRunInOrderAndStopAtTheFirstFailure) {
  // Some rows break two rules at once to pin down the order. The first has a leading space in the
  // e-mail and a password that is too short, yet expects the e-mail toast; the last has a bad
  // password and a bad invite code and expects the password toast. The others mark limits: "abc12"
  // with five characters fails, "123456" with six passes.
  const struct {
    const char* name;
    std::string_view location;
    const char* email;
    const char* password;
    const char* invite;
    const char* toast;  // null: the form is submitted
    const char* emailAfter;
  } cases[] = {
      {"bad e-mail is emptied", "/login", " a@b.com", "bad", "", "Email Format Error", ""},
      {"bad password is kept", "/login", "a@b.com", "abc12", "", "Password Format Error",
       "a@b.com"},
      {"six digits pass", "/login", "a@b.com", "123456", "", nullptr, "a@b.com"},
      {"short invite code", "/regist", "a@b.com", "abc123", "ab123", "Invite code Error",
       "a@b.com"},
      {"empty invite code passes", "/regist", "a@b.com", "abc123", "", nullptr, "a@b.com"},
      {"password before invite", "/regist", "a@b.com", "abc", "x", "Password Format Error",
       "a@b.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new form, since a successful submit leaves the button disabled.
    AccountFormPage* form = open(c.location);
    QSignalSpy submitted(form, &AccountFormPage::submitted);
    form->emailField()->setText(c.email);
    form->passwordField()->setText(c.password);
    // The login form has no invite field, so its rows leave that column empty.
    if (form->inviteField() != nullptr) form->inviteField()->setText(c.invite);
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    EXPECT_EQ(form->emailField()->text(), c.emailAfter);
    // The password must survive every outcome; only a bad e-mail is emptied.
    EXPECT_EQ(form->passwordField()->text(), c.password);
    if (c.toast != nullptr) {
      EXPECT_EQ(overlay.kind(), Overlay::Kind::Toast);
      EXPECT_EQ(overlay.text(), c.toast);
      EXPECT_EQ(submitted.count(), 0);
      // After a failed check the user must be able to correct the input and try again.
      EXPECT_TRUE(form->submitEnabled());
    } else {
      EXPECT_EQ(overlay.kind(), Overlay::Kind::Info);
      EXPECT_EQ(overlay.text(), "loading");
      // ASSERT rather than EXPECT, because the next line reads the first recorded signal and would
      // go out of range without one.
      ASSERT_EQ(submitted.count(), 1);
      EXPECT_EQ(submitted[0][0].toString(), c.email);
      EXPECT_FALSE(form->submitEnabled());
    }
  }
}

TEST_F(FormFixture, OneRequestAtATimeAndHiddenPasswords) {
  AccountFormPage* form = open("/regist");
  EXPECT_EQ(form->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_NE(form->notes(), nullptr);
  EXPECT_TRUE(form->notes()->text().startsWith("1: The bound email"));
  QSignalSpy submitted(form, &AccountFormPage::submitted);
  form->emailField()->setText("a@b.com");
  form->passwordField()->setText("abc123");
  QTest::mouseClick(form->submitButton(), Qt::LeftButton);
  // The first click disabled submitting, so this second one must not emit again.
  QTest::mouseClick(form->submitButton(), Qt::LeftButton);
  EXPECT_EQ(submitted.count(), 1);
  // Stands for the end of a request: the form does not enable itself, so its owner has to. The
  // next click then brings the count from 1 to 2.
  form->setSubmitEnabled(true);
  QTest::mouseClick(form->submitButton(), Qt::LeftButton);
  EXPECT_EQ(submitted.count(), 2);

  AccountFormPage* login = open("/login");
  EXPECT_EQ(login->passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(login->inviteField(), nullptr);
  EXPECT_EQ(login->submitButton()->text(), "login");
  // open() pushed the form above "/splash", so one step back must land there.
  login->findChild<QToolButton*>("backButton")->click();
  EXPECT_EQ(navigator.currentLocation(), "/splash");
}

}  // namespace
}  // namespace tarnix::ui
