// The support-ticket pages without a backend: the times shown, the closed
// test, how a ticket travels to its detail page and how a returned status is
// applied, the two-line cut of the cards, the create page's submit button and
// its length limit, and which side each message bubble is drawn on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <optional>
#include <string>

#include "root_state.hpp"
#include "ui/account/clamped_label.hpp"
#include "ui/account/counted_text_edit.hpp"
#include "ui/account/ticket_create_page.hpp"
#include "ui/account/ticket_detail_page.hpp"
#include "ui/account/ticket_format.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/pages/app_routes.hpp"

namespace tarnix::ui {
namespace {

// The process's time zone for one test, restored afterwards.
struct TimeZoneForTest {
  explicit TimeZoneForTest(const char* zone) {
    // The text is copied into a string because the pointer from getenv may no longer be valid once
    // setenv has replaced the variable.
    if (const char* old = ::getenv("TZ")) saved = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Running in the destructor restores the zone even when a failed ASSERT leaves the test early.
  // tzset is needed again because the C library keeps its own copy of the zone's rules.
  ~TimeZoneForTest() {
    if (saved)
      ::setenv("TZ", saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set at all, which differs from set to "": the destructor then removes
  // the variable instead of leaving an empty one.
  std::optional<std::string> saved;
};

TEST(TicketFormat, TimesShowWithoutLeadingZerosInLocalTime) {
  // Eight hours east of UTC, with no summer time.
  const TimeZoneForTest zone("Asia/Shanghai");
  // Worked rows: 15:05:09 UTC plus eight hours is 23:05:09, shown as 23:5:9. 23:00 at +08:00 is
  // 15:00 UTC, so it comes back as 23:00 on the same day. February 30 does not exist and is
  // treated like any text that is not a date.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"2026-03-07 09:05:02", "3/7 9:5:2"},      // local already
      {"2026-12-31T15:05:09Z", "12/31 23:5:9"},  // UTC to local
      {"2026-12-31T23:00:00+08:00", "12/31 23:0:0"},
      {"2026-01-01T01:00:00Z", "1/1 9:0:0"},
      {"yesterday", "yesterday"},  // not a date: as it is
      {"2026-02-30 10:00:00", "2026-02-30 10:00:00"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatTicketTime(c.text), c.shown);
  }
}

TEST(TicketFormat, OnlyClosedInAnyCaseIsClosed) {
  for (const char* closed : {"Closed", "closed", "CLOSED", "cLoSeD"})
    EXPECT_TRUE(isClosedTicket(closed)) << closed;
  // Only letter case is forgiven: a trailing blank, an extra mark or a missing letter makes the
  // status count as open.
  for (const char* open : {"Waiting", "", "close", "closed ", "Closed!", "Pending"})
    EXPECT_FALSE(isClosedTicket(open)) << open;
}

TEST(TicketFormat, TheDetailLocationCarriesTheWholeTicket) {
  // The texts hold characters with a meaning of their own in a location (&, ?, +, /, =), a line
  // break and non-ASCII letters. Unescaped, the & in the title would cut its value short.
  const TicketRecord ticket{.id = 61,
                            .created_at = "2026-01-01 10:00:00",
                            .title = "节点连接问题 & more?",
                            .form_data = "a+b/c=d\n<b>not bold</b>",
                            .status = "Waiting"};
  const std::string location = ticketDetailLocation(ticket);
  const RouteParams params = parseLocation(location);
  EXPECT_EQ(params.path, "/work_order_desc");
  const auto back = ticketFrom(params);
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(back.has_value()) << location;
  EXPECT_EQ(ticketRecordToJson(*back), ticketRecordToJson(ticket));
}

TEST(TicketFormat, AReturnedStatusChangesOnlyThatTicketWhereItDiffers) {
  // Id 1 appears twice, the second time already closed, so the first call has one entry to change
  // and a repeat has none.
  std::vector<TicketRecord> tickets{{.id = 1, .status = "Waiting"},
                                    {.id = 2, .status = "Waiting"},
                                    {.id = 1, .status = "Closed"}};
  EXPECT_TRUE(applyReturnedStatus(tickets, 1, "Closed"));
  EXPECT_EQ(tickets[0].status, "Closed");
  EXPECT_EQ(tickets[1].status, "Waiting");
  EXPECT_FALSE(applyReturnedStatus(tickets, 1, "Closed"));  // nothing left to change
  EXPECT_FALSE(applyReturnedStatus(tickets, 9, "Closed"));
}

TEST(ClampedLabelTest, ALongTextEndsInAnEllipsisOnItsLastLine) {
  const QString longText = QString("word ").repeated(60).trimmed();
  ClampedLabel label(longText, 2);
  // Measured with the label's own font, so the test holds whatever font the machine has. Two lines
  // of about five words cannot take all sixty, which forces the cut.
  const int width = label.fontMetrics().horizontalAdvance("word word word word word");
  const QStringList lines = label.clampedText(width).split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  // The ellipsis counts towards the width too: the cut must leave room for it on the last line.
  for (const QString& line : lines)
    EXPECT_LE(label.fontMetrics().horizontalAdvance(line), width);
  EXPECT_EQ(label.heightForWidth(width), 2 * label.fontMetrics().lineSpacing());

  ClampedLabel fits("Status: Waiting", 2);
  EXPECT_EQ(fits.clampedText(width * 4), "Status: Waiting");
  // A text that fits on exactly the lines allowed keeps them all, unmarked.
  ClampedLabel twoParagraphs("first\nsecond", 2);
  EXPECT_EQ(twoParagraphs.clampedText(width), "first\nsecond");
}

struct TicketPageFixture : ::testing::Test, TestRootState {
  TicketPageFixture() {
    // Nothing answers: the pages' own loads fail at once.
    AppGlobals::get() = AppGlobals{};
    // A loopback address keeps the tests off the network. The scheme has to be https, since
    // ApiClient refuses any other before it connects.
    AppGlobals::get().currentApiHost = "https://127.0.0.1:9";
    window.resize(960, 720);
    // A child widget reports itself visible only while its ancestors are shown, so the visibility
    // checks depend on this.
    window.show();
  }
  // Parent of the pages. Each page is a local of its test body and is destroyed before this
  // member, so the parent never tries to delete it.
  QWidget window;
};

TEST_F(TicketPageFixture, TheSubmitButtonFollowsTheDescriptionsChanges) {
  TicketCreatePage page(context, &window);
  EXPECT_FALSE(page.submitButton()->isEnabled());
  // Typed first, chosen second: still disabled until the description changes.
  page.description()->setText("It drops");
  page.chooseQuestion(2);
  EXPECT_EQ(page.questionType(), QString("Recharge issue"));
  // Choosing a question does not re-evaluate the button; only a change of the description does,
  // and by then a question must be chosen.
  EXPECT_FALSE(page.submitButton()->isEnabled());
  page.description()->setText("It drops every hour");
  EXPECT_TRUE(page.submitButton()->isEnabled());
  // Emptied again: the button stays enabled.
  page.description()->setText("");
  EXPECT_TRUE(page.submitButton()->isEnabled());
  EXPECT_TRUE(page.submitEnabled());
}

TEST_F(TicketPageFixture, TheDescriptionKeepsItsFirst600Characters) {
  TicketCreatePage page(context, &window);
  page.description()->setText(QString(12, 'x'));
  EXPECT_EQ(page.description()->counter()->text(), "12/600");
  // 599 + 4 = 603 characters, so the last three are dropped and only the first Chinese one stays.
  // It takes three bytes in UTF-8 but counts as one here: the limit is not in bytes.
  page.description()->setText(QString(599, 'a') + QString::fromUtf8("节点问题"));
  EXPECT_EQ(page.description()->text().size(), 600);
  EXPECT_TRUE(page.description()->text().endsWith(QString::fromUtf8("节")));
  EXPECT_EQ(page.description()->counter()->text(), "600/600");
}

TEST_F(TicketPageFixture, AMessageToTheSupportAccountIsTheUsersOwn) {
  const struct {
    const char* receiver;
    bool own;
  } cases[] = {{"admin_api", true}, {"tester", false}, {"", false}, {"Admin_api", false}};
  // The receiver is compared exactly, case included, unlike a ticket's status: "Admin_api" is not
  // the support account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiver);
    TicketMessageBubble bubble(
        {.created_at = "not a time", .rev_user_nick_name = c.receiver, .content = "<b>hi</b>"});
    EXPECT_EQ(bubble.own(), c.own);
    EXPECT_EQ(bubble.timeLabel()->text(), "not a time");
    // With QLabel's default format the tags would be taken as markup and the text drawn bold;
    // plain text shows them as typed.
    EXPECT_EQ(bubble.content()->textFormat(), Qt::PlainText);
    EXPECT_EQ(bubble.content()->text(), "<b>hi</b>");
  }
}

TEST_F(TicketPageFixture, AClosedTicketHasNoReplyRowAndNoCloseButton) {
  const struct {
    const char* status;
    bool open;
  } cases[] = {{"Closed", false}, {"closed", false}, {"CLOSED", false}, {"Waiting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TicketDetailPage page(context, {.id = 5, .title = "t", .status = c.status}, &window);
    // A child created after its parent was shown stays hidden until it is shown itself. Without
    // this the closed rows would pass for the wrong reason and the "Waiting" row would fail.
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(page.closeButton()->isVisible(), c.open);
    EXPECT_EQ(page.replyField()->isVisible(), c.open);
    // The label keeps the status in the spelling it came in, so "CLOSED" reads "Status: CLOSED".
    EXPECT_EQ(page.statusLabel()->text(), QString("Status: ") + c.status);
  }
}

TEST_F(TicketPageFixture, ClearingTheReplyLeavesSendEnabled) {
  TicketDetailPage page(context, {.id = 5, .status = "Waiting"}, &window);
  EXPECT_FALSE(page.sendButton()->isEnabled());
  page.replyField()->setText("hello");
  EXPECT_TRUE(page.sendButton()->isEnabled());
  page.replyField()->setText("");
  // An enabled button is therefore no proof that the field holds text.
  EXPECT_TRUE(page.sendButton()->isEnabled());
}

}  // namespace
}  // namespace tarnix::ui
