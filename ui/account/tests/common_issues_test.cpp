// The common questions: which sections and questions open by the topic and
// tag the page was opened with, in either language, and what a file holds.
#include <gtest/gtest.h>

#include <QPushButton>

#include "root_state.hpp"
#include "ui/account/common_issues_page.hpp"

namespace tarnix::ui {
namespace {

// Builds the question page with a topic and a tag and reads the result off its checkable heads,
// then feeds the file parser directly. openHeads turns the heads into flags in page order, so one
// vector comparison proves both how many sections there are and which of them is open.
std::vector<bool> openHeads(const QList<QPushButton*>& heads) {
  std::vector<bool> open;
  for (const QPushButton* head : heads)
    open.push_back(head->isChecked());
  return open;
}

TEST(CommonIssues, TopicAndTagOpenWhatTheyBeginWithInTheShownLanguage) {
  const struct {
    const char* name;
    bool chinese;
    std::optional<std::string> topic;
    // The expected state of the four section heads. The title has to be the beginning of the
    // topic, not the reverse: "Line issue and more" opens the third section, "Line" opens none.
    std::vector<bool> sections;
  } cases[] = {
      {"no topic", false, std::nullopt, {false, false, false, false}},
      {"title and more", false, "Line issue and more", {false, false, true, false}},
      {"only the start of a title", false, "Line", {false, false, false, false}},
      {"Chinese topic, Chinese texts", true, "节点问题", {false, false, true, false}},
      {"English topic, Chinese texts", true, "Line issue", {false, false, false, false}},
      {"Chinese topic, English texts", false, "节点问题", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root takes its language when built, so each row needs its own. The cast gives both
    // branches of the conditional a common base type, without which the two localization classes
    // would not combine.
    TestRootState root(c.chinese
                           ? static_cast<const AppLocalizations&>(AppLocalizationsZh::instance())
                           : AppLocalizationsEn::instance());
    CommonIssuesPage page(root.context, {c.topic, std::nullopt});
    EXPECT_EQ(openHeads(page.sectionHeads()), c.sections);
    // A topic opens a section at most; its questions stay closed until a tag or a tap picks one.
    for (const bool open : openHeads(page.itemHeads()))
      EXPECT_FALSE(open);
  }

  TestRootState root;
  CommonIssuesPage page(root.context, {std::nullopt, "A line is slow, since Monday"});
  // Counted because the check inside the loop would also pass if no question were open.
  int opened = 0;
  for (QPushButton* head : page.itemHeads()) {
    if (!head->isChecked()) continue;
    ++opened;
    EXPECT_TRUE(head->text().startsWith("A line is slow"));
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(page.itemHeads().size(), 10);  // every shipped question was read
}

TEST(CommonIssues, AFileIsAListOfTitlesAndAnswers) {
  // An empty list is a valid file: the optional holds a vector of size 0, unlike the empty
  // optional that the malformed texts below give.
  EXPECT_EQ(parseIssueItems("[]")->size(), 0u);
  const auto items = parseIssueItems(R"([{"title": "Q", "desc": "A"}])");
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].title, "Q");
  EXPECT_EQ((*items)[0].desc, "A");
  // In turn: not a list, a title that is a number, a missing answer, an element that is no object,
  // and no JSON. A bad element fails the whole file instead of being skipped.
  for (const char* bad :
       {"{}", "[{\"title\": 1, \"desc\": \"A\"}]", "[{\"title\": \"Q\"}]", "[1]", "not json"}) {
    EXPECT_FALSE(parseIssueItems(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnix::ui
