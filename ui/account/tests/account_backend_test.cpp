// The account pages and the cancellation against the test backend: each
// result code leads to its message and store change, and a cancelled account
// leaves nothing behind for the next one.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "backend_peer.hpp"
#include "connection_fixture.hpp"
#include "ui/account/account_edit_page.hpp"
#include "ui/account/announcements_page.hpp"
#include "ui/account/cancel_account.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/token_store.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/flows/page_login_ui.hpp"

void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using test::waitUntil;

// The nickname is fixed and differs from what the tests type or sign in with, so a check can tell
// the server's copy of a user from the local one.
nlohmann::json userJson(std::int64_t uid, std::string email, std::string token,
                        std::int64_t role = 4) {
  return {{"uid", uid},
          {"user_name", "u" + std::to_string(uid)},
          {"nick_name", "server-nick"},
          {"email", std::move(email)},
          {"inviter", ""},
          {"token", std::move(token)},
          {"role", role},
          {"money", 0},
          {"flow", 2048},
          {"pflow", 0},
          {"time", 3},
          {"agent", false}};
}

// Gives each test a backend of its own and a clean start. The globals and the token store are
// shared by the whole process, so they are reset here and not left to the previous test.
struct AccountBackend : ::testing::Test, test::ConnectionRoot {
  AccountBackend() {
    auto& g = AppGlobals::get();
    g = AppGlobals{};
    // The backend is a member and therefore already constructed when this body runs, so its
    // address can be read. Both resolvers point at dead hosts, which leaves the backend as the one
    // live address set here.
    g.currentApiHost = backend.url();
    g.resolver1 = test::deadHostUrl();
    g.resolver2 = test::deadHostUrl();
    // Longer than the 20-second waits below, so a message does not run out before a test has
    // looked at it.
    overlay->setMessageDuration(std::chrono::milliseconds(60'000));
    QCoro::waitFor(TokenStore::get().remove());
  }
  ~AccountBackend() override { QCoro::waitFor(TokenStore::get().remove()); }

  // Fills the session but does not write the token store. That is why a stored token found later
  // must come from the code under test or from an explicit write.
  UserRecord signedIn() {
    UserRecord user;
    user.uid = 10001;
    user.email = "old@example.org";
    user.nick_name = "old-nick";
    user.token = "token-old";
    user.role = 4;
    session.setUser(user);
    return user;
  }

  BackendPeer backend;
};

// One submit on a fresh page of the kind; false when no request was made.
struct EditRun {
  AccountEditPage* page;
  bool requested;
};

// Types the texts, submits and waits for the end of the request if one was started. The page is a
// child of the window and stays alive after the return, so callers can still look at its fields.
EditRun submitOn(QWidget& window, PageContext& context, AccountEdit kind,
                 const std::map<std::string, QString>& texts) {
  auto* page = new AccountEditPage(context, kind, &window);
  page->show();
  for (const auto& [field, text] : texts) {
    // A key other than "email", "password" or "invite" falls through to the nickname field, so a
    // misspelt key would fill that one.
    QLineEdit* edit = field == "email"      ? page->emailField()
                      : field == "password" ? page->passwordField()
                      : field == "invite"   ? page->inviteField()
                                            : page->nickNameField();
    edit->setText(text);
  }
  // The spy is attached before the click so that the end of the request cannot be missed.
  QSignalSpy ended(page, &AccountEditPage::requestEnded);
  page->submitButton()->click();
  // A started request disables the button during the click itself, while refused input leaves it
  // enabled. Reading it right after the click, before any events run, tells the two apart.
  const bool requested = !page->submitEnabled();
  if (requested) {
    EXPECT_TRUE(ended.wait(20'000));
  }
  // Holds on both paths: the button is usable again after a request and was never disabled without
  // one.
  EXPECT_TRUE(page->submitEnabled());
  return {page, requested};
}

TEST_F(AccountBackend, EachPageShowsWhatItsResultCodesMean) {
  const std::map<std::string, QString> bind{
      {"email", "new@example.org"}, {"password", "abc123"}, {"invite", "INVITE12"}};
  const struct {
    const char* name;
    AccountEdit kind;
    std::map<std::string, QString> texts;
    std::int64_t code;
    bool withData;
    Overlay::Kind shown;
    QString text;
    std::string email;  // the stored user's after the request
    // Empty when nothing was stored: signedIn() puts "token-old" into the session alone, and the
    // store is cleared before each row.
    std::string token;  // the stored login token
  } cases[] = {
      {"bind", AccountEdit::BindEmail, bind, 0, true, Overlay::Kind::Success, "Bind Sucessful",
       "bound@example.org", "token-bound"},
      {"bind, e-mail taken", AccountEdit::BindEmail, bind, 1010, false, Overlay::Kind::Status,
       "This email has been used, please change to another one", "old@example.org", ""},
      {"bind, invite code", AccountEdit::BindEmail, bind, 1024, false, Overlay::Kind::Status,
       "Invite code Error", "old@example.org", ""},
      {"bind, other", AccountEdit::BindEmail, bind, 4711, false, Overlay::Kind::Status,
       "error[4711] : why] ", "old@example.org", ""},
      {"change e-mail",
       AccountEdit::ChangeEmail,
       {{"email", "typed@example.org"}},
       0,
       false,
       Overlay::Kind::Success,
       "Change Success",
       "server@example.org",
       ""},
      {"change e-mail, taken",
       AccountEdit::ChangeEmail,
       {{"email", "typed@example.org"}},
       1010,
       false,
       Overlay::Kind::Status,
       "This email has been used, please change to another one",
       "old@example.org",
       ""},
      {"nickname, other",
       AccountEdit::ChangeNickName,
       {{"nick", "Neo"}},
       4711,
       false,
       Overlay::Kind::Status,
       "error[4711] : why] ",
       "old@example.org",
       ""},
      {"password",
       AccountEdit::ChangePassword,
       {{"password", "abc123"}},
       0,
       true,
       Overlay::Kind::Success,
       "Change Success",
       "bound@example.org",
       "token-bound"},
      {"password, other",
       AccountEdit::ChangePassword,
       {{"password", "abc123"}},
       4711,
       false,
       Overlay::Kind::Status,
       "error[4711] : why] ",
       "old@example.org",
       ""},
  };
  backend.answer("/api_v2/user_info", 0, userJson(10001, "server@example.org", "token-info"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful bind or password row stores "token-bound", which would otherwise still be there
    // for the next row.
    QCoro::waitFor(TokenStore::get().remove());
    signedIn();
    const char* path = c.kind == AccountEdit::BindEmail        ? "/api_v2/user_bind_email"
                       : c.kind == AccountEdit::ChangeEmail    ? "/api_v2/user_email"
                       : c.kind == AccountEdit::ChangeNickName ? "/api_v2/nick_name"
                                                               : "/api_v2/user_password";
    // Rows with data return a complete user with a new token, and both are expected to be taken
    // over. The other rows answer with null data, so a failed change has nothing to store.
    backend.answer(path, c.code,
                   c.withData ? userJson(10001, "bound@example.org", "token-bound") : nullptr);
    const EditRun run = submitOn(window, context, c.kind, c.texts);
    // Without a request the checks below would look at the message and user from before the
    // submit, so the test stops here.
    ASSERT_TRUE(run.requested);
    EXPECT_EQ(overlay->kind(), c.shown);
    EXPECT_EQ(overlay->text(), c.text);
    EXPECT_EQ(session.user()->email, c.email);
    EXPECT_EQ(QCoro::waitFor(TokenStore::get().read()).value_or(""), c.token);
    if (c.kind == AccountEdit::BindEmail) {
      // Only an invite code the backend refused is emptied.
      EXPECT_EQ(run.page->inviteField()->text().isEmpty(), c.code == 1024);
      EXPECT_EQ(run.page->emailField()->text(), "new@example.org");
    }
  }
  const auto binds = backend.requestsOf("/api_v2/user_bind_email");
  ASSERT_FALSE(binds.empty());
  // What is typed into the invite field travels under the key "inviter". The last bind is a good
  // sample because every bind row types the same code.
  EXPECT_EQ(binds.back()["body"]["inviter"], "INVITE12");
}

TEST_F(AccountBackend, ANicknameChangeShowsTheTypedNameThenTheServersCopy) {
  signedIn();
  backend.answer("/api_v2/nick_name", 0);
  // The refresh answers only after a pause: the typed name shows meanwhile.
  backend.control("/fault", {{"path", "/api_v2/user_info"}, {"slow", 600}, {"times", 1}});
  backend.answer("/api_v2/user_info", 0, userJson(10001, "old@example.org", "token-info"));
  auto* page = new AccountEditPage(context, AccountEdit::ChangeNickName, &window);
  page->show();
  page->nickNameField()->setText("Neo");
  QSignalSpy ended(page, &AccountEditPage::requestEnded);
  page->submitButton()->click();
  // The 600 ms pause leaves time to see the typed name in the session before the reload replaces
  // it.
  ASSERT_TRUE(waitUntil([&] { return session.user()->nick_name == "Neo"; }));
  // The button stays disabled through the reload too, so the request counts as ended only after
  // both answers.
  EXPECT_FALSE(page->submitEnabled());
  ASSERT_TRUE(ended.wait(20'000));
  // The server's copy wins over the typed name once the reload is in.
  EXPECT_EQ(session.user()->nick_name, "server-nick");

  // A 17th character is refused.
  page->nickNameField()->clear();
  QTest::keyClicks(page->nickNameField(), "abcdefghijklmnopq");
  EXPECT_EQ(page->nickNameField()->text(), "abcdefghijklmnop");
  EXPECT_EQ(page->nickNameCounter()->text(), "16/16");
}

// Each row breaks one rule and keeps the other inputs valid, so the toast can be traced to that
// rule. Examples are a password of 3 characters and an invite code of 19.
TEST_F(AccountBackend, BadTextsAndAMissingUserNeverReachTheBackend) {
  const struct {
    AccountEdit kind;
    std::map<std::string, QString> texts;
    bool withUser;
    QString toast;
  } cases[] = {
      {AccountEdit::BindEmail,
       {{"email", "nope"}, {"password", "abc123"}},
       true,
       "Email Format Error"},
      {AccountEdit::BindEmail,
       {{"email", "a@b.org"}, {"password", "abc"}},
       true,
       "Password Format Error"},
      {AccountEdit::BindEmail,
       {{"email", "a@b.org"}, {"password", "abc123"}, {"invite", "A234567890123456789"}},
       true,
       "Invite code Error"},
      {AccountEdit::ChangeNickName, {{"nick", ""}}, true, "Input Null"},
      {AccountEdit::ChangePassword, {{"password", "abc123"}}, false, "Inner Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toast.toStdString());
    // The session is set in both branches because it carries over from one row to the next. The
    // last row has a valid password, so the missing user is the one thing that can stop it.
    if (c.withUser)
      signedIn();
    else
      session.setUser(std::nullopt);
    const EditRun run = submitOn(window, context, c.kind, c.texts);
    EXPECT_FALSE(run.requested);
    EXPECT_EQ(overlay->kind(), Overlay::Kind::Toast);
    EXPECT_EQ(overlay->text(), c.toast);
  }
  // Checked once after the loop, over the whole log, so a request to an unexpected path would be
  // noticed as well.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AccountBackend, AFailedRequestIsSilentAndGivesTheButtonBack) {
  signedIn();
  // The fixture has already set the backend's address, so this has to come after it and before the
  // submit.
  AppGlobals::get().currentApiHost = test::deadHostUrl();
  const EditRun run =
      submitOn(window, context, AccountEdit::ChangeEmail, {{"email", "typed@example.org"}});
  // The request counts as made because the button was disabled, even though no answer can come.
  EXPECT_TRUE(run.requested);
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Info);  // still the "loading" of the submit
  EXPECT_EQ(session.user()->email, "old@example.org");
}

// Whatever the reason for the failure, the user, the stored token and the open dialog must
// survive, and the confirm button must work again for another try.
TEST_F(AccountBackend, ARefusedCancellationKeepsTheAccountAndTheDialog) {
  const struct {
    const char* name;
    std::optional<std::int64_t> code;  // none: the host is down
    bool withUser;
    QString error;
  } cases[] = {
      {"active subscriptions", 1008, true,
       "Failed to cancel account. You still have active subscriptions."},
      {"other code", 4711, true, "error[4711] : why] "},
      {"no answer", std::nullopt, true, "Network Error"},
      {"no user", 0, false, "Network Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, since the row without an answer leaves a dead host behind for the one
    // after it.
    AppGlobals::get().currentApiHost = c.code ? backend.url() : test::deadHostUrl();
    if (c.code) backend.answer("/api_v2/account_cancle", *c.code);
    // Written to the store directly, because signedIn() does not do it and the check below needs a
    // token that could have been lost.
    ASSERT_TRUE(QCoro::waitFor(TokenStore::get().write("token-old")));
    if (c.withUser)
      signedIn();
    else
      session.setUser(std::nullopt);
    AlertDialog* dialog = openCancelAccount(context, navigator.get());
    ASSERT_NE(dialog, nullptr);
    // A tap outside must not dismiss this dialog, so leaving it takes one of its buttons.
    dialog->tapOutside();
    ASSERT_TRUE(dialog->isOpen());
    dialog->button()->click();
    // Without a user no request runs, so there is no disabled phase to look for.
    if (c.withUser) {
      EXPECT_FALSE(dialog->button()->isEnabled());  // while the request runs
    }
    // The button coming back marks the end of the attempt, and the message is read after that.
    ASSERT_TRUE(waitUntil([&] { return dialog->button()->isEnabled(); }));
    EXPECT_TRUE(dialog->isOpen());
    EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
    EXPECT_EQ(overlay->text(), c.error);
    EXPECT_EQ(session.user().has_value(), c.withUser);
    EXPECT_EQ(QCoro::waitFor(TokenStore::get().read()), "token-old");
    dialog->buttons()[1]->click();  // "Cancle"
    EXPECT_FALSE(dialog->isOpen());
  }
  // Two of the four rows arrive here, 1008 and 4711. The row without an answer goes to a dead host
  // and the row without a user sends nothing.
  EXPECT_TRUE(backend.requestsOf("/api_v2/account_cancle").size() == 2);
}

TEST_F(AccountBackend, ACancelledAccountLeavesNothingForTheNextOne) {
  // Run once with a running connection and once without, because the connection has to be stopped
  // in the first case and left alone in the second.
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "with a running line" : "idle");
    // The recorded calls pile up across rounds, so they are cleared to let the count of "stop"
    // below cover this round alone.
    shell.calls.clear();
    ASSERT_TRUE(QCoro::waitFor(TokenStore::get().write("token-old")));
    signedIn();
    session.setSecret("secret-of-the-first-account-0001");
    NodeList first;
    // Ids from 901 up mark the first account's lines. The check at the end of the test relies on
    // the backend's own nodes having ids below 900.
    first.share_node = {test::sharedNode(901, "First Tokyo"), test::sharedNode(902, "First Osaka")};
    first.special_node = {test::specialLine(903)};
    first.quick_node = 901;
    lines.applyNodeList(first);
    // With groups, a special line, a quick node and a delay all filled in, finding them empty
    // later shows that they were really cleared.
    lines.setDelay("s_901", 80);
    navigator->go("/phone_home");
    // A second page on the stack makes the later depth of 1 meaningful: the old pages must be gone
    // and not just covered by the login page.
    navigator->push("/user_change_pw");
    if (connected) {
      // The order matters: the request is set and core events are let in before connecting starts,
      // so that the "Started|" event finds a connection in progress and turns it into Connected.
      status.setCurrentRequest(connectRequestOf(PageLine{first.share_node[0]}));
      status.resumeCoreEvents();
      status.startConnecting();
      shell.send("Started|");
      ASSERT_EQ(status.status(), TarnixStatus::Connected);
    }
    backend.answer("/api_v2/account_cancle", 0);
    // A guarded pointer, because the dialog may be destroyed together with the pages when the
    // navigator moves to the login page.
    QPointer<AlertDialog> dialog = openCancelAccount(context, navigator.get());
    dialog->button()->click();
    // The user disappears before the page changes, which gives a moment at which the order of the
    // steps can be checked.
    ASSERT_TRUE(waitUntil([&] { return !session.user().has_value(); }));
    // The token is gone before the page changes.
    EXPECT_EQ(QCoro::waitFor(TokenStore::get().read()), std::nullopt);
    // Still the old page although user and token are gone, so the login page cannot come up and
    // find the old token.
    EXPECT_EQ(navigator->currentLocation(), "/user_change_pw");
    ASSERT_TRUE(waitUntil([&] { return navigator->currentLocation() == "/login"; }));
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_TRUE(dialog.isNull() || !dialog->isOpen());
    EXPECT_EQ(session.secret(), std::nullopt);
    EXPECT_TRUE(lines.groups.empty());
    EXPECT_TRUE(lines.specialLines.empty());
    EXPECT_EQ(lines.quickNodeId, 0);
    EXPECT_TRUE(lines.delays.empty());
    EXPECT_EQ(status.currentRequest(), std::nullopt);
    const auto methods = shell.methods();
    // Exactly one stop for a running line, and none when idle.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "stop"), connected ? 1 : 0);
  }

  // The next account, logged in during the same run, gets its own lines only.
  nlohmann::json second = {{"version", "1"},
                           {"secret", "secret-of-the-second-account-002"},
                           {"user_info", userJson(10002, "second@example.org", "token-2", 3)},
                           {"finger", nlohmann::json::array()}};
  backend.answer("/api_v2/user_login", 0, second);
  PageLoginUi ui(navigator->currentPage(), context);
  QCoro::waitFor(submitLogin(ui, context, "second@example.org", "abc123"));
  ASSERT_EQ(session.user()->uid, 10002);
  navigator->go("/desktop_home");
  // The lines arrive some time after the home page opens, so the checks wait until there is
  // something to look at.
  ASSERT_TRUE(waitUntil([&] { return lines.sharedNodeCount() > 0; }));
  for (const NodeGroup& group : lines.groups) {
    for (const SharedNode& node : group.nodes)
      EXPECT_LT(node.id, 900) << node.node_name;
  }
  EXPECT_TRUE(lines.specialLines.empty() || lines.specialLines.front().id != 903);
}

TEST(AnnouncementDates, ShowTheLocalDayOrTheTextAsItCame) {
  // Kept so that the zone can be put back. A null array means the variable was not set, which
  // differs from set but empty.
  const QByteArray zone = qgetenv("TZ");
  // A fixed zone makes the results independent of the machine. At UTC+8, 20:30 UTC on 7 March is
  // 04:30 on 8 March, so the UTC row moves to the next day while the unmarked time keeps its day.
  qputenv("TZ", "Asia/Shanghai");
  ::tzset();
  EXPECT_EQ(formatAnnouncementDate("2024-03-07 09:05:02"), "2024-03-07");
  EXPECT_EQ(formatAnnouncementDate("2024-03-07T20:30:00Z"), "2024-03-08");  // evening UTC
  EXPECT_EQ(formatAnnouncementDate("yesterday"), "yesterday");
  // The text has the form of a date, but February has no 30th day, so it is shown as it came and
  // not shifted into March.
  EXPECT_EQ(formatAnnouncementDate("2024-02-30"), "2024-02-30");
  // The environment belongs to the whole process, so later tests would otherwise run in this zone.
  if (zone.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", zone);
  ::tzset();
}

// The sort argument covers three cases: a number, an explicit null, and a discarded value, which
// stands for no key at all.
nlohmann::json announcement(std::int64_t id, const char* title, nlohmann::json sort) {
  nlohmann::json record = {{"id", id},
                           {"title", title},
                           {"content", std::string("Body of ") + title},
                           {"created_at", "2026-01-02 10:00:00"}};
  if (!sort.is_discarded()) record["sort"] = std::move(sort);
  return record;
}

TEST_F(AccountBackend, AnnouncementsKeepTheirOrderAndExpandedCardsAcrossARefresh) {
  signedIn();
  // Sort keys absent, null and out of order: the list shows as received; two
  // records share an id.
  backend.answer("/api_v2/announcements", 0,
                 {announcement(3, "Third <b>bold</b>", 9), announcement(1, "First", nullptr),
                  announcement(2, "Second", nlohmann::json(nlohmann::json::value_t::discarded)),
                  announcement(3, "Third again", 0)});
  auto* page = new AnnouncementsPage(context, &window);
  page->show();
  QSignalSpy ended(page, &AnnouncementsPage::loadEnded);
  ASSERT_TRUE(ended.wait(20'000));
  ASSERT_EQ(announcements.announcements.size(), 4u);
  // The record with id 1 came with a null sort key, which reads as 0.
  EXPECT_EQ(announcements.announcements[1].sort, 0);
  // Reads the cards and not the store, so the order checked is the one on screen.
  const auto ids = [&] {
    std::vector<qlonglong> shown;
    for (QPushButton* card : page->cards())
      shown.push_back(card->property("id").toLongLong());
    return shown;
  };
  // Sorting by key would have moved the first record, with sort 9, behind those with 0.
  EXPECT_EQ(ids(), (std::vector<qlonglong>{3, 1, 2, 3}));
  EXPECT_EQ(page->cards()[0]->findChild<QLabel*>("announcementTitle")->text(),
            "Third <b>bold</b>");  // plain text

  page->cards()[0]->click();
  const auto expanded = [&] {
    std::vector<bool> open;
    for (QPushButton* card : page->cards())
      open.push_back(card->property("expanded").toBool());
    return open;
  };
  // One click opens two cards, because the open state goes by id and the first and last records
  // share id 3.
  EXPECT_EQ(expanded(), (std::vector<bool>{true, false, false, true}));

  // A refresh that fails keeps the list; one that succeeds keeps id 3 open.
  backend.answer("/api_v2/announcements", 4711);
  QCoro::waitFor(page->refresh());
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Error);
  // A refresh shows a shorter text than the first load, which gives "error[4711] : why] " for the
  // same code in the next test.
  EXPECT_EQ(overlay->text(), "Error Code:4711");
  EXPECT_EQ(ids(), (std::vector<qlonglong>{3, 1, 2, 3}));
  backend.answer("/api_v2/announcements", 0,
                 {announcement(5, "New", 1), announcement(3, "Third", 2)});
  QCoro::waitFor(page->refresh());
  // The error from the failed refresh is gone too, so a successful one leaves no message on
  // screen.
  EXPECT_EQ(overlay->kind(), Overlay::Kind::None);
  EXPECT_EQ(ids(), (std::vector<qlonglong>{5, 3}));
  // Id 3 moved from first to second place and is still open, while the new id 5 starts closed.
  EXPECT_EQ(expanded(), (std::vector<bool>{false, true}));

  // An empty list: the empty view, and on a refresh no toast.
  backend.answer("/api_v2/announcements", 0, nlohmann::json::array());
  QCoro::waitFor(page->refresh());
  EXPECT_TRUE(page->showsEmptyView());
  EXPECT_EQ(overlay->kind(), Overlay::Kind::None);
}

// Covers the load that a new page starts by itself. Unlike a refresh, it reports an empty list
// with a toast.
TEST_F(AccountBackend, OpeningTheAnnouncementsSaysWhatWentWrong) {
  signedIn();
  const struct {
    const char* name;
    std::optional<std::int64_t> code;  // none: the host is down
    nlohmann::json data;
    Overlay::Kind shown;
    QString text;
    bool closesOnTap;
  } cases[] = {
      {"refused", 4711, nullptr, Overlay::Kind::Error, "error[4711] : why] ", true},
      {"empty", 0, nlohmann::json::array(), Overlay::Kind::Toast, "No Announcements", false},
      {"no answer", std::nullopt, nullptr, Overlay::Kind::Toast, "Loading Failed! pull to retry!",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the message of the row before, so that it cannot pass for the one expected here.
    overlay->close();
    AppGlobals::get().currentApiHost = c.code ? backend.url() : test::deadHostUrl();
    // With the host down there is no answer to prepare, because the request never gets to the
    // backend.
    if (c.code) backend.answer("/api_v2/announcements", *c.code, c.data);
    auto* page = new AnnouncementsPage(context, &window);
    QSignalSpy ended(page, &AnnouncementsPage::loadEnded);
    ASSERT_TRUE(ended.wait(20'000));
    EXPECT_EQ(overlay->kind(), c.shown);
    EXPECT_EQ(overlay->text(), c.text);
    EXPECT_EQ(overlay->closesOnTap(), c.closesOnTap);
    // Removed before the next row, so that pages of finished rows do not pile up in the shared
    // window.
    delete page;
  }
}

}  // namespace
}  // namespace tarnix::ui
