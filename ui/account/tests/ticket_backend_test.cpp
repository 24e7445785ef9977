// The support tickets against the test backend: the round trip of a ticket
// (list, create, detail with both sides' messages, reply, close), what each
// result code and a dead host show on each page, a refused reply keeping its
// text, one reply at a time, and the success dialog opening only over its own
// page. With TARNIX_UI_SCREENSHOTS set the screens test saves the pages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "backend_peer.hpp"
#include "connection_fixture.hpp"
#include "screen_capture.hpp"
#include "ui/account/clamped_label.hpp"
#include "ui/account/counted_text_edit.hpp"
#include "ui/account/ticket_create_page.hpp"
#include "ui/account/ticket_detail_page.hpp"
#include "ui/account/ticket_format.hpp"
#include "ui/account/ticket_list_page.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/i18n/app_localizations.hpp"

// Makes the test CA trusted before the tests run, since the pages talk to the backend through real
// requests. A test scripts answers by path, drives the pages through their widgets or coroutines,
// waits for the page's end signal and then compares the overlay, the page and the requests the
// backend recorded. The fixture starts with a logged-in user and the ticket routes. Pointing
// currentApiHost at the dead host stands for a lost connection, so a test that goes on afterwards
// has to set it back.
void qt_test_setup() {
  tarnix::ui::test::trustTestCa();
}

namespace tarnix::ui {
namespace {

using test::BackendPeer;
using test::waitUntil;

constexpr const char* kListPath = "/api_v2/list_order";
constexpr const char* kCreatePath = "/api_v2/create_ticket";
constexpr const char* kInfoPath = "/api_v2/info_order";
constexpr const char* kMessagesPath = "/api_v2/order_message";
// Replies and closing share this path; the status in the body tells them apart, "Waiting" for a
// reply and "Closed" for a close.
constexpr const char* kUpdatePath = "/api_v2/update_order";

// One conversation entry as the backend sends it. The sender follows from the receiver: a message
// to "admin_api" comes from "tester", the user, and appears as an own bubble; any other receiver
// makes "admin_api" the sender.
nlohmann::json message(const char* receiver, const char* content,
                       const char* time = "2026-01-02 08:00:00") {
  return {{"created_at", time},
          {"send_user_nick_name", std::string(receiver) == "admin_api" ? "tester" : "admin_api"},
          {"rev_user_nick_name", receiver},
          {"content", content}};
}

struct TicketBackend : ::testing::Test, test::ConnectionRoot {
  explicit TicketBackend(const AppLocalizations& texts = AppLocalizationsEn::instance())
      : test::ConnectionRoot(texts) {
    auto& g = AppGlobals::get();
    // Reset first, so that no host from an earlier test survives the assignments below.
    g = AppGlobals{};
    g.currentApiHost = backend.url();
    // The resolvers lead to the dead host too, so once a test also points the API there, no
    // address set here reaches a backend.
    g.resolver1 = test::deadHostUrl();
    g.resolver2 = test::deadHostUrl();
    // Longer than the 20 seconds a test may wait for a signal, so a message cannot fade before it
    // is compared. In return the tests close the overlay themselves between cases.
    overlay->setMessageDuration(std::chrono::milliseconds(60'000));
    UserRecord user;
    user.uid = 10001;
    user.role = 4;
    session.setUser(user);
    // The application's ticket routes over the fixture's navigator.
    AppPages pages;
    pages.byPath["/work_order_list"] = buildTicketListPage;
    pages.byPath["/work_order_create"] = buildTicketCreatePage;
    pages.ticketDetail = buildTicketDetailPage;
    // The old navigator has to go first: the assignment alone would build the new one in the same
    // window while the old one still existed.
    navigator.reset();
    navigator = std::make_unique<Navigator>(context, buildAppRoutes(std::move(pages)),
                                            ConnectionProbe{}, &window);
    navigator->resize(960, 720);
    navigator->show();
  }

  // Searches below the navigator's current page, so it gives null when another kind of page is on
  // top, and never a page lower in the stack.
  template <class Page>
  Page* shown() const {
    return navigator->currentPage()->findChild<Page*>();
  }

  // The list page of "/work_order_list" once its opening load has ended.
  TicketListPage* openList() {
    navigator->go("/work_order_list");
    auto* list = shown<TicketListPage>();
    // The load begins when the page is opened, before the spy exists. That works because its end
    // arrives through the event loop, which runs only inside wait().
    QSignalSpy ended(list, &TicketListPage::loadEnded);
    EXPECT_TRUE(ended.wait(20'000));
    return list;
  }

  // The detail page of the ticket once its detail has loaded.
  TicketDetailPage* openDetail(const TicketRecord& ticket) {
    navigator->go(ticketDetailLocation(ticket));
    auto* detail = shown<TicketDetailPage>();
    QSignalSpy ended(detail, &TicketDetailPage::requestEnded);
    // The signal also ends a refused load, which the tests of failing details rely on. A timeout
    // is recorded as a failure, but the page is still returned.
    EXPECT_TRUE(ended.wait(20'000));
    return detail;
  }

  // Runs an event loop until the coroutine is finished, so its effects can be checked on the next
  // line without a signal.
  static void runToEnd(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }

  // Though declared last, it is built before the constructor's body, which already asks for its
  // url(). It is destroyed before the base class with the window and the navigator.
  BackendPeer backend;
};

QStringList cardTexts(const TicketListPage& list, const char* label) {
  QStringList texts;
  // Reads the full text, as a clamped label may show a shortened one.
  for (QPushButton* card : list.cards())
    texts << card->findChild<ClampedLabel*>(label)->fullText();
  return texts;
}

TEST_F(TicketBackend, ATicketGoesFromCreationThroughRepliesToClosed) {
  TicketListPage* list = openList();
  ASSERT_NE(list, nullptr);
  // The backend's order, the closed ticket among them.
  EXPECT_EQ(cardTexts(*list, "ticketStatus"), QStringList({"Status: Waiting", "Status: Closed"}));
  // Ticket 61 is the backend's first ticket; the other tests open it by this number.
  EXPECT_EQ(list->cards()[0]->findChild<QLabel*>("ticketNumber")->text(), "Order number: 61");
  // Requests are kept by path in the order they came. at() throws if there was none, which fails
  // the test instead of reading past the end.
  EXPECT_EQ(backend.requestsOf(kListPath).at(0)["body"]["uid"], 10001);

  // A new ticket from the top bar, with a contact text that is no address.
  navigator->currentPage()->findChild<QPushButton*>("newOrderButton")->click();
  auto* create = shown<TicketCreatePage>();
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(navigator->depth(), 2);
  create->emailField()->setText("call me");
  create->chooseQuestion(0);
  create->description()->setText("Tokyo 1 drops");
  QSignalSpy submitted(create, &TicketCreatePage::submitEnded);
  create->submitButton()->click();
  // Checked before the event loop runs again, so the click itself has to show the message.
  EXPECT_EQ(overlay->text(), "Submitting");
  ASSERT_TRUE(submitted.wait(20'000));
  EXPECT_EQ(overlay->kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay->text(), "Submit Success");
  const auto sent = backend.requestsOf(kCreatePath).at(0)["body"]["work_order"];
  // The title is the text of question 0, the contact goes out unchecked as typed, and the photo is
  // present but empty. Comparing the whole object also catches an extra field.
  EXPECT_EQ(sent, nlohmann::json({{"title", "Node connection issue"},
                                  {"form_data", "Tokyo 1 drops"},
                                  {"email", "call me"},
                                  {"photo", ""}}));
  // The dialog follows the success message after a pause, so submitEnded alone is too early to
  // look for it.
  ASSERT_TRUE(waitUntil([&] { return create->successDialog() != nullptr; }, 3000));
  EXPECT_EQ(create->successDialog()->content(),
            "Work order created successfully!\nYou can communicate with us on [My Work Order]!");
  create->successDialog()->button()->click();
  // The create page gave its place to a new list.
  EXPECT_EQ(navigator->currentLocation(), "/work_order_list");
  // Still 2, the old list and the new one; a plain push would have made it 3.
  EXPECT_EQ(navigator->depth(), 2);
  // The earlier pointer names the list at the bottom of the stack, so the new one is fetched and
  // its own load awaited before its cards are used.
  list = shown<TicketListPage>();
  QSignalSpy listed(list, &TicketListPage::loadEnded);
  ASSERT_TRUE(listed.wait(20'000));

  // The first ticket: the user's message at the right, support's at the left.
  list->cards()[0]->click();
  auto* detail = shown<TicketDetailPage>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(navigator->depth(), 3);
  // The bubbles come with the answer, after the page is already on top, so they are waited for.
  ASSERT_TRUE(waitUntil([&] { return detail->bubbles().size() == 2; }));
  EXPECT_TRUE(detail->bubbles()[0]->own());
  EXPECT_FALSE(detail->bubbles()[1]->own());
  EXPECT_EQ(detail->bubbles()[1]->content()->text(), "Please try again.");
  EXPECT_EQ(backend.requestsOf(kInfoPath).at(0)["body"]["id"], 61);

  // A reply: sent as typed, cleared once taken, the status "Waiting" at once
  // and the conversation read again.
  backend.answer(kMessagesPath, 0,
                 {message("admin_api", "The line does not start."), message("tester", "Try again."),
                  message("admin_api", "Works now, thanks")});
  detail->replyField()->setText("Works now, thanks");
  // Covers both the update and the reading of the conversation that follows it, which is why the
  // three messages had to be scripted beforehand.
  runToEnd(detail->sendReply());
  const auto update = backend.requestsOf(kUpdatePath).at(0)["body"]["update_work"];
  EXPECT_EQ(update, nlohmann::json(
                        {{"id", 61}, {"form_data", "Works now, thanks"}, {"status", "Waiting"}}));
  EXPECT_EQ(detail->replyField()->text(), "");
  // An empty field leaves nothing to send, so clearing it also disables the button.
  EXPECT_FALSE(detail->sendButton()->isEnabled());
  EXPECT_EQ(detail->statusLabel()->text(), "Status: Waiting");
  ASSERT_EQ(detail->bubbles().size(), 3);
  EXPECT_TRUE(detail->bubbles()[2]->own());

  // Closing leaves the page and marks the ticket on the list below.
  detail->closeButton()->click();
  // The page leaves only after the backend has taken the close, so the depth drops some time after
  // the click.
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
  // The second update request; the first was the reply. The text "Close" is sent in place of a
  // message.
  EXPECT_EQ(backend.requestsOf(kUpdatePath).at(1)["body"]["update_work"],
            nlohmann::json({{"id", 61}, {"form_data", "Close"}, {"status", "Closed"}}));
  // The same object as before: the list was uncovered, not built again.
  EXPECT_EQ(shown<TicketListPage>(), list);
  EXPECT_EQ(cardTexts(*list, "ticketStatus"), QStringList({"Status: Closed", "Status: Closed"}));
}

TEST_F(TicketBackend, TheBackButtonReturnsNothingToTheList) {
  TicketListPage* list = openList();
  list->cards()[0]->click();
  auto* detail = shown<TicketDetailPage>();
  QSignalSpy loaded(detail, &TicketDetailPage::requestEnded);
  ASSERT_TRUE(loaded.wait(20'000));
  detail->replyField()->setText("one more thing");
  runToEnd(detail->sendReply());
  // The button belongs to the frame around the detail page, so it is looked up from the
  // navigator's page and not from the detail widget.
  navigator->currentPage()->findChild<QToolButton*>("backButton")->click();
  EXPECT_EQ(shown<TicketListPage>(), list);
  // The card reads as it did when the list was first loaded.
  EXPECT_EQ(cardTexts(*list, "ticketStatus")[0], "Status: Waiting");
}

TEST_F(TicketBackend, TheListSaysWhatWentWrong) {
  // Opening and refreshing report the same trouble differently. A refused opening shows the code
  // with its message, a refused refresh only the code, and an empty refresh says nothing. Cards
  // survive a failed refresh, so 2 remain, but an empty answer is a valid result and removes them.
  const struct {
    const char* name;
    bool refresh;
    std::optional<std::int64_t> code;  // none: the host is down
    nlohmann::json data;
    Overlay::Kind shown;
    QString text;
    int cards;  // after the load, from the two of the first load
  } cases[] = {
      {"opening, refused", false, 4711, nullptr, Overlay::Kind::Error, "error[4711] : why] ", 0},
      {"opening, empty", false, 0, nlohmann::json::array(), Overlay::Kind::Toast, "No Record", 0},
      {"opening, no answer", false, std::nullopt, nullptr, Overlay::Kind::Toast,
       "Loading Failed! pull to retry!", 0},
      {"refresh, refused", true, 4711, nullptr, Overlay::Kind::Error, "Error Code:4711", 2},
      {"refresh, empty", true, 0, nlohmann::json::array(), Overlay::Kind::None, "", 0},
      {"refresh, no answer", true, std::nullopt, nullptr, Overlay::Kind::Toast,
       "Loading Failed! pull to retry!", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay->close();
    // An answer scripted without a count stays in force, so each row first returns to the
    // backend's own two tickets.
    backend.control("/answer", {{"path", kListPath}, {"reset", true}});
    AppGlobals::get().currentApiHost = backend.url();
    // A refresh needs a list that loaded well, so the page is opened before the host or the answer
    // is spoiled.
    if (c.refresh) {
      ASSERT_EQ(openList()->cards().size(), 2);
      overlay->close();
    }
    AppGlobals::get().currentApiHost = c.code ? backend.url() : test::deadHostUrl();
    if (c.code) backend.answer(kListPath, *c.code, c.data);
    TicketListPage* list = nullptr;
    if (c.refresh) {
      // The page already open is refreshed; openList() would build a new one and test the opening
      // again.
      list = shown<TicketListPage>();
      QCoro::waitFor(list->refresh());
    } else {
      list = openList();
    }
    EXPECT_EQ(overlay->kind(), c.shown);
    EXPECT_EQ(overlay->text(), c.text);
    // Checked for the opening only: there the error can be dismissed with a tap.
    if (!c.refresh && c.shown == Overlay::Kind::Error) EXPECT_TRUE(overlay->closesOnTap());
    EXPECT_EQ(list->cards().size(), c.cards);
  }
}

TEST_F(TicketBackend, TheCreatePageSaysWhatWentWrong) {
  // None of these rows may lead to the success dialog. In the second the code is 0, but the ticket
  // number is the string "62" and not a number, so the answer does not count as success either.
  const struct {
    const char* name;
    nlohmann::json ask;  // the create answer; null: the host is down
    Overlay::Kind shown;
    QString text;
  } cases[] = {
      {"refused",
       {{"code", 4711}, {"msg", "why"}},
       Overlay::Kind::Error,
       "Submit Work Order Failed,Error Code:4711"},
      // Filed, perhaps, but the answer is unreadable: only the overlay closes.
      {"no ticket number", {{"code", 0}, {"data", {{"wid", "62"}}}}, Overlay::Kind::None, ""},
      {"no answer", nullptr, Overlay::Kind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay->close();
    AppGlobals::get().currentApiHost = c.ask.is_null() ? test::deadHostUrl() : backend.url();
    if (!c.ask.is_null()) {
      nlohmann::json ask = c.ask;
      ask["path"] = kCreatePath;
      backend.control("/answer", ask);
    }
    navigator->go("/work_order_create");
    auto* create = shown<TicketCreatePage>();
    create->chooseQuestion(5);
    create->description()->setText("x");
    QSignalSpy ended(create, &TicketCreatePage::submitEnded);
    create->submitButton()->click();
    ASSERT_TRUE(ended.wait(20'000));
    EXPECT_EQ(overlay->kind(), c.shown);
    EXPECT_EQ(overlay->text(), c.text);
    // Waits beyond the pause after which a dialog would open; checking at once would pass even if
    // one were still to come.
    QTest::qWait(TicketCreatePage::kSuccessPauseMs + 200);
    EXPECT_EQ(create->successDialog(), nullptr);
    // The page stays where it is, so the user can try again.
    EXPECT_EQ(navigator->currentLocation(), "/work_order_create");
  }
}

TEST_F(TicketBackend, TheSuccessDialogOpensOnlyOverItsOwnPage) {
  navigator->go("/work_order_create");
  auto* create = shown<TicketCreatePage>();
  create->chooseQuestion(1);
  create->description()->setText("renewal");
  QSignalSpy ended(create, &TicketCreatePage::submitEnded);
  create->submitButton()->click();
  // The ticket is filed at this point and the pause before the dialog has begun.
  ASSERT_TRUE(ended.wait(20'000));
  // The user goes on before the second is over: no dialog over that page.
  navigator->push("/work_order_list");
  QTest::qWait(TicketCreatePage::kSuccessPauseMs + 300);
  // The create page still lives under the pushed list, so it can be asked for its dialog; the next
  // check covers the whole window, in case one opened elsewhere.
  EXPECT_EQ(create->successDialog(), nullptr);
  EXPECT_EQ(test::openDialog(&window), nullptr);

  // Dismissed with a tap outside: the form stays filled and can file again.
  navigator->go("/work_order_create");
  // Opening the location builds a new page, so the old pointer must not be used any more.
  create = shown<TicketCreatePage>();
  create->chooseQuestion(1);
  create->description()->setText("renewal");
  QSignalSpy again(create, &TicketCreatePage::submitEnded);
  create->submitButton()->click();
  ASSERT_TRUE(again.wait(20'000));
  ASSERT_TRUE(waitUntil([&] { return create->successDialog() != nullptr; }, 3000));
  create->successDialog()->tapOutside();
  EXPECT_EQ(navigator->currentLocation(), "/work_order_create");
  EXPECT_TRUE(create->submitButton()->isEnabled());
  EXPECT_EQ(create->description()->text(), "renewal");
  QSignalSpy third(create, &TicketCreatePage::submitEnded);
  create->submitButton()->click();
  ASSERT_TRUE(third.wait(20'000));
  // One ticket from the first half and two from the second, so the submission after the dismissed
  // dialog really reached the backend.
  EXPECT_EQ(backend.requestsOf(kCreatePath).size(), 3u);
}

TEST_F(TicketBackend, ARefusedReplyKeepsItsText) {
  // The two failures differ in what the user is told, a lasting error with the code or a toast,
  // but not in what happens to the text.
  const struct {
    const char* name;
    std::optional<std::int64_t> code;  // none: the host is down
    Overlay::Kind shown;
    QString text;
  } cases[] = {
      {"refused", 4711, Overlay::Kind::Error, "Error Code:4711"},
      {"no answer", std::nullopt, Overlay::Kind::Toast, "Inner Error"},
  };
  // Opened once while the backend answers; both rows then fail on this same page, so the second
  // also shows that a first failure does not lock it.
  TicketDetailPage* detail = openDetail({.id = 61, .title = "t", .status = "Waiting"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay->close();
    AppGlobals::get().currentApiHost = c.code ? backend.url() : test::deadHostUrl();
    if (c.code) backend.answer(kUpdatePath, *c.code);
    detail->replyField()->setText("my long explanation");
    runToEnd(detail->sendReply());
    EXPECT_EQ(overlay->kind(), c.shown);
    EXPECT_EQ(overlay->text(), c.text);
    EXPECT_EQ(detail->replyField()->text(), "my long explanation");
    // After a failure the button and the field are free again and the status is unchanged, so the
    // same text can be sent once more.
    EXPECT_TRUE(detail->sendButton()->isEnabled());
    EXPECT_FALSE(detail->replyField()->edit()->isReadOnly());
    EXPECT_EQ(detail->ticket().status, "Waiting");
  }
}

TEST_F(TicketBackend, AReplyOnItsWayIsSentOnce) {
  TicketDetailPage* detail = openDetail({.id = 61, .status = "Waiting"});
  // Delays the one answer, so that the reply is still under way when the second is tried.
  backend.control("/fault", {{"path", kUpdatePath}, {"slow", 400}, {"times", 1}});
  detail->replyField()->setText("hello");
  QSignalSpy ended(detail, &TicketDetailPage::requestEnded);
  detail->sendButton()->click();
  // The click locks the button and the field at once, before the event loop runs; otherwise a
  // quick second press could slip in.
  EXPECT_FALSE(detail->sendButton()->isEnabled());
  EXPECT_TRUE(detail->replyField()->edit()->isReadOnly());
  // A second press (or a direct call) while it runs sends nothing more.
  QCoro::waitFor(detail->sendReply());
  // The field is cleared only when the reply has been taken, so an empty field marks the end of
  // the first request.
  ASSERT_TRUE(waitUntil([&] { return detail->replyField()->text().isEmpty(); }));
  EXPECT_EQ(backend.requestsOf(kUpdatePath).size(), 1u);
}

TEST_F(TicketBackend, TheDetailPageSaysWhatWentWrong) {
  // A detail load refused: its code, and the ticket as the list had it.
  backend.answer(kInfoPath, 4711);
  TicketDetailPage* detail = openDetail({.id = 61, .title = "t", .status = "Waiting"});
  EXPECT_EQ(overlay->text(), "Error Code:4711");
  // The refused detail brings no messages, and the page stays open with the record it was given.
  EXPECT_TRUE(detail->bubbles().isEmpty());

  // Removes the lasting refusal, so the next opening gets the backend's ticket with its two
  // messages.
  backend.control("/answer", {{"path", kInfoPath}, {"reset", true}});
  overlay->close();
  detail = openDetail({.id = 61, .title = "t", .status = "Waiting"});
  EXPECT_EQ(overlay->kind(), Overlay::Kind::None);
  ASSERT_EQ(detail->bubbles().size(), 2);
  // A reload never shortens the conversation here: even a successful but empty list leaves the two
  // bubbles, without a message. A refusal and a dead host share one text, so the code is not
  // shown.
  const struct {
    const char* name;
    std::optional<std::int64_t> code;
    nlohmann::json data;
    QString text;
  } reloads[] = {
      {"empty list", 0, nlohmann::json::array(), ""},
      {"refused", 4711, nullptr, "Inner Error"},
      {"no answer", std::nullopt, nullptr, "Inner Error"},
  };
  for (const auto& c : reloads) {
    SCOPED_TRACE(c.name);
    overlay->close();
    AppGlobals::get().currentApiHost = c.code ? backend.url() : test::deadHostUrl();
    if (c.code) backend.answer(kMessagesPath, *c.code, c.data);
    runToEnd(detail->reloadMessages());
    EXPECT_EQ(overlay->text(), c.text);
    EXPECT_EQ(detail->bubbles().size(), 2);  // the conversation stays
  }

  // A refused close keeps the page and the ticket open.
  overlay->close();
  // The last reload left the dead host in place; the refusal below has to come from the backend.
  AppGlobals::get().currentApiHost = backend.url();
  backend.answer(kUpdatePath, 4711);
  // The signal belongs to a close that succeeded, so it has to stay silent here.
  QSignalSpy returned(detail, &TicketDetailPage::returned);
  runToEnd(detail->closeTicket());
  EXPECT_EQ(overlay->text(), "Error Code:4711");
  EXPECT_TRUE(returned.isEmpty());
  EXPECT_EQ(shown<TicketDetailPage>(), detail);
  EXPECT_TRUE(detail->closeButton()->isVisible());
}

// The three pages as the user meets them, in the language of the
// environment, at the window's size.
struct TicketScreens : TicketBackend {
  // The language goes through the base constructor because the root takes its texts when it is
  // built.
  TicketScreens() : TicketBackend(resolveAppLocale()) {}
};

TEST_F(TicketScreens, TheTicketPagesRender) {
  // The string_view makes this a comparison of characters, not of pointers.
  const bool zh = context.texts.localeName() == std::string_view("zh");
  nlohmann::json tickets = nlohmann::json::array();
  const char* titles[] = {"节点连接问题", "定制专线问题", "充值问题"};
  const char* englishTitles[] = {"Node connection issue", "Static & Exclusive Node issue",
                                 "Recharge issue"};
  const char* bodies[] = {
      "Tokyo 1 connects, but every page stops loading after about a minute. Osaka 1 works. "
      "I tried both run modes and restarted the app.",
      "My static line in Frankfurt shows \"under repair\" since this morning.",
      "Paid twice for the VIP month."};
  const char* statuses[] = {"Waiting", "Replied", "Closed"};
  for (int i = 0; i < 3; ++i) {
    // Numbers and times fall together, newest first: i = 0 gives 1203 at "2026-12-17 09:00:10", i
    // = 2 gives 1201 at "2026-12-15 07:02:12". The pattern has room for single digits only, which
    // three tickets keep to.
    tickets.push_back({{"id", 1203 - i},
                       {"created_at", fmt::format("2026-12-1{} 0{}:0{}:1{}", 7 - i, 9 - i, i, i)},
                       {"title", zh ? titles[i] : englishTitles[i]},
                       {"form_data", bodies[i]},
                       {"status", statuses[i]}});
  }
  backend.answer(kListPath, 0, tickets);
  openList();
  // Closes any message left from loading, so that it does not cover the picture.
  overlay->close();
  test::saveScreen(window, "tickets");

  navigator->go("/work_order_create");
  auto* create = shown<TicketCreatePage>();
  create->emailField()->setText("lin@example.org");
  create->chooseQuestion(0);
  create->description()->setText(
      "Tokyo 1 connects, but every page stops loading after about a minute.");
  test::saveScreen(window, "ticket-create");

  // The detail answer has its own field names: w_id and create_date, and form_date for the list of
  // messages. The middle message carries its time in the ISO form with a Z and the others in the
  // plain form, so the page has to show both.
  backend.answer(
      kInfoPath, 0,
      {{"w_id", 1203},
       {"create_date", "2026-12-17 09:00:10"},
       {"status", "Replied"},
       {"title", zh ? titles[0] : englishTitles[0]},
       {"form_date",
        {message("admin_api", bodies[0], "2026-12-17 09:00:10"),
         message("tester",
                 zh ? "感谢您的详细说明。我们已重启东京1号中继，请重新连接，并告诉我们页面是否还"
                      "会停止加载。"
                    : "Thanks for the details. We restarted the Tokyo 1 relay; please "
                      "connect again and tell us whether pages still stop.",
                 "2026-12-17T03:12:40Z"),
         message("admin_api", zh ? "好多了，谢谢！" : "Better now, thank you!",
                 "2026-12-17 14:05:00")}}});
  // The same ticket as the first card, in the form the list would hand it over.
  TicketDetailPage* detail = openDetail({.id = 1203,
                                         .created_at = "2026-12-17 09:00:10",
                                         .title = zh ? titles[0] : englishTitles[0],
                                         .form_data = bodies[0],
                                         .status = "Replied"});
  overlay->close();
  // An unsent reply puts the filled field and the enabled button into the picture.
  detail->replyField()->setText(zh ? "今天又断了一次。" : "It dropped once more today.");
  test::saveScreen(window, "ticket-detail");
}

}  // namespace
}  // namespace tarnix::ui
