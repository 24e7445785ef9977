/*
 * Tests the editor of manual proxy rules from the bottom up: turning typed text into a rule line,
 * reading and changing the rule file, and the editor section inside the settings page. Typed text
 * becomes a domain or a network, then one line of type, value and policy, which is appended to the
 * file; the list on screen comes from that file. The widget tests click and type like a user, then
 * compare the file, the rows and the overlay's message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "root_state.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/page_context.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/app_localizations.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/pages/rule_editor_page.hpp"
#include "ui/pages/settings_page.hpp"

namespace tarnix::ui {
namespace {

TEST(RuleInput, DomainFromNameOrUrl) {
  const struct {
    std::string input;
    std::optional<std::string> domain;
  } cases[] = {
      {"example.com", "example.com"},
      {"https://user@www.Example.com:8443/path?q=1", "www.Example.com"},
      {"http://a-b.example.org/", "a-b.example.org"},
      {"HTTPS://example.com", std::nullopt},  // the scheme is case-sensitive
      {"ftp://example.com", std::nullopt},
      {"http://https://example.com", std::nullopt},  // one scheme only
      {"@example.com", std::nullopt},
      {std::string(40000, 'a') + "@example.com", "example.com"},
      {std::string(300, 'a') + ".com", std::nullopt},
      {"user@example.com", "example.com"},
      {"a@b@example.com", std::nullopt},  // only the first user part goes
      {"example", std::nullopt},
      {"example.c0m", std::nullopt},
      {"-bad.example.com", std::nullopt},
      {"bad-.example.com", std::nullopt},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"例子.com", std::nullopt},
      {"exa mple.com", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractRuleDomain(c.input), c.domain) << c.input;
}

TEST(RuleInput, IpAddressesAndNetworks) {
  const struct {
    const char* input;
    std::optional<std::string> target;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1/32"},          {"0.0.0.0", "0.0.0.0/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},         {"10.0.0.0/0", "10.0.0.0/0"},
      {"10.0.0.0/32", "10.0.0.0/32"},       {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},          {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},       {"256.1.1.1", std::nullopt},
      {"01.1.1.1", std::nullopt},           {"1.1.1", std::nullopt},
      {"1.1.1.1.1", std::nullopt},          {"::1", "::1/128"},
      {"2001:db8::1", "2001:db8::1/128"},   {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::/128", "2001:db8::/128"}, {"2001:db8::/129", std::nullopt},
      {"fe80::1%eth0", "fe80::1%eth0/128"}, {"1::2::3", std::nullopt},
      {"12345::1", std::nullopt},           {"g::1", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeIpTarget(c.input), c.target) << c.input;
}

TEST(RuleInput, LineForTheInputAndPolicy) {
  using E = RuleInputError;
  // A domain gives DOMAIN-SUFFIX, and an address or network gives IP-CIDR, for IPv6 too. Only a
  // text of no characters is Empty; three blanks count as NotDomainOrNetwork, although blanks
  // around a good input are trimmed.
  const struct {
    const char* input;
    RulePolicyWord policy;
    std::expected<std::string, E> line;
  } cases[] = {
      {"  https://u@www.example.com:80/x \t", RulePolicyWord::PROXY,
       "DOMAIN-SUFFIX,www.example.com,PROXY"},
      {"10.1.2.3", RulePolicyWord::DIRECT, "IP-CIDR,10.1.2.3/32,DIRECT"},
      {"2001:db8::/48", RulePolicyWord::REJECT, "IP-CIDR,2001:db8::/48,REJECT"},
      {"", RulePolicyWord::PROXY, std::unexpected(E::Empty)},
      {"   ", RulePolicyWord::PROXY, std::unexpected(E::NotDomainOrNetwork)},
      {"not a host", RulePolicyWord::PROXY, std::unexpected(E::NotDomainOrNetwork)},
      // Passes the editor's own tests, but the core would skip the line.
      {"1:2", RulePolicyWord::PROXY, std::unexpected(E::NotReadByCore)},
      {"fe80::1%eth0", RulePolicyWord::PROXY, std::unexpected(E::NotReadByCore)},
      {":::", RulePolicyWord::PROXY, std::unexpected(E::NotReadByCore)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ruleLineFromInput(c.input, c.policy), c.line) << c.input;
}

class ManualRuleFile : public ::testing::Test {
 protected:
  std::string path() const { return (dir_ / "acl_manual.conf").string(); }
  void write(std::string_view text) const { test::write_file(path(), text, 0644); }
  std::string read() const { return test::read_file(path()); }

  test::TempDir dir_;
};

TEST_F(ManualRuleFile, ListsLinesOfThreeFieldsUnchanged) {
  // Only lines of exactly three fields are listed: the header has one, "FINAL,PROXY" two and the
  // "no-resolve" line four. The carriage return is dropped, blanks inside a line stay, and a last
  // line without a break still counts.
  write(
      "[Rule]\r\n"
      "DOMAIN-SUFFIX,example.com,DIRECT\r\n"
      "\n"
      "IP-CIDR,10.0.0.0/8,REJECT,no-resolve\n"
      "DOMAIN-SUFFIX, spaced.com ,PROXY\n"
      "FINAL,PROXY\n"
      "DOMAIN,last.example.com,REJECT");
  EXPECT_EQ(loadManualRules(path()), (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,DIRECT",
                                                               "DOMAIN-SUFFIX, spaced.com ,PROXY",
                                                               "DOMAIN,last.example.com,REJECT"}));
}

TEST_F(ManualRuleFile, MissingOrNotTextListsNothingAndChangesFail) {
  EXPECT_TRUE(loadManualRules(path()).empty());
  EXPECT_FALSE(appendManualRule(path(), "DOMAIN-SUFFIX,example.com,PROXY"));
  EXPECT_FALSE(deleteManualRule(path(), "example.com"));
  EXPECT_FALSE(std::filesystem::exists(path())) << "the editor never creates the file";

  // The last line is not valid UTF-8, and that spoils the whole file for the editor: even the good
  // rule is not listed, and a delete fails.
  write("[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nDOMAIN-SUFFIX,\xff\xfe.com,PROXY");
  EXPECT_TRUE(loadManualRules(path()).empty());
  EXPECT_FALSE(deleteManualRule(path(), "example.com"));
}

TEST_F(ManualRuleFile, AppendAddsLineBreakAndRuleAtTheEnd) {
  // There is no final line break, so the break is written before the new rule to keep it off the
  // header's line, and the file again ends without one.
  write("[Rule]");
  ASSERT_TRUE(appendManualRule(path(), "DOMAIN-SUFFIX,example.com,PROXY"));
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,example.com,PROXY");
  ASSERT_TRUE(appendManualRule(path(), "IP-CIDR,10.0.0.1/32,DIRECT"));
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nIP-CIDR,10.0.0.1/32,DIRECT");
}

TEST_F(ManualRuleFile, DeleteDropsEveryRuleOfTheValueAndKeepsOtherLines) {
  write(
      "[Rule]\r\n"
      "DOMAIN-SUFFIX,example.com,PROXY\n"
      "# a note\n"
      "DOMAIN-SUFFIX,example.org,DIRECT\n"
      "DOMAIN-SUFFIX,example.com,REJECT\n"
      "DOMAIN-SUFFIX,example.com,PROXY,extra\n"
      "DOMAIN-SUFFIX,sub.example.com,PROXY\n");
  // A line goes when it has exactly three fields and its value equals the text, whatever the
  // policy, so both the PROXY and the REJECT rule go. The four-field line and the subdomain stay.
  // Writing back joins the lines with a plain line break, so the carriage return and the final
  // break vanish.
  ASSERT_TRUE(deleteManualRule(path(), "example.com"));
  EXPECT_EQ(read(),
            "[Rule]\n"
            "# a note\n"
            "DOMAIN-SUFFIX,example.org,DIRECT\n"
            "DOMAIN-SUFFIX,example.com,PROXY,extra\n"
            "DOMAIN-SUFFIX,sub.example.com,PROXY");
}

TEST_F(ManualRuleFile, ChangesReplaceTheFileWholeThroughTheSameFolder) {
  write("[Rule]\nDOMAIN-SUFFIX,example.com,PROXY");
  // A reader that opened the file before the change keeps the old content:
  // the file is replaced by a rename, never rewritten in place.
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  ASSERT_TRUE(appendManualRule(path(), "DOMAIN-SUFFIX,example.org,DIRECT"));
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // A new inode shows that another file took the name; rewriting in place would keep the old one.
  EXPECT_NE(before.st_ino, after.st_ino);
  ASSERT_TRUE(deleteManualRule(path(), "example.com"));
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,example.org,DIRECT");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"acl_manual.conf"}) << "no temporary file is left";
}

// The editor section as the settings page shows it, over a rule file of the
// test's own.
class RuleEditorWidget : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the preferences into the test's folder, so the settings page does not work on those
    // of the user running the test.
    Preferences::use_file((dir_ / "prefs.ini").string());
    // A minute keeps a message up for as long as a test looks at it.
    overlay_.setMessageDuration(std::chrono::minutes(1));
    root_.resize(480, 800);
  }

  void write(std::string_view text) const { test::write_file(rulePath(), text, 0644); }
  std::string read() const { return test::read_file(rulePath()); }
  std::string rulePath() const { return (dir_ / "acl_manual.conf").string(); }

  // Can be called again, for example for another language: the old page goes first, so none is
  // alive while the context it was built from is replaced. editor() and rows() need a page, so
  // open() comes before them.
  SettingsPage& open(const AppLocalizations& texts = AppLocalizationsEn::instance()) {
    delete page_;
    context_.emplace(PageContext{state_.bridge, texts, state_.session, state_.lines,
                                 state_.settings, state_.announcements, nullptr, nullptr,
                                 &overlay_});
    page_ = new SettingsPage(*context_, rulePath(), &root_);
    root_.show();
    return *page_;
  }

  ManualRuleEditor& editor() { return *page_->ruleEditor(); }

  // Counts only rows that would show within the editor, since a removed row may stay a child until
  // its deferred delete has run. isVisibleTo tells this even when the window itself is not on
  // screen.
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> out;
    for (auto* row : editor().findChildren<QWidget*>(QStringLiteral("ruleRow")))
      if (row->isVisibleTo(&editor())) out.push_back(row);
    return out;
  }
  std::vector<std::pair<QString, QString>> shownRules() {
    std::vector<std::pair<QString, QString>> out;
    for (auto* row : rows())
      out.emplace_back(row->property("ruleValue").toString(),
                       row->findChild<QLabel*>(QStringLiteral("rulePolicy"))->text());
    return out;
  }

  AddRuleDialog& openDialog() {
    auto* add = editor().findChild<QPushButton*>(QStringLiteral("addRule"));
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_NE(editor().dialog(), nullptr);
    return *editor().dialog();
  }

  // Uses the real controls: pick the policy, type, press ok. The ok button ends the dialog, so its
  // reference must not be used afterwards; events are run so that the file and the rows have
  // settled before a test reads them.
  void okWith(const QString& input, RulePolicyWord policy) {
    auto& dialog = openDialog();
    dialog.choosePolicy(policy);
    QTest::keyClicks(dialog.inputField(), input);
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    QApplication::processEvents();
  }

  test::TempDir dir_;
  TestRootState state_;
  QWidget root_;
  Overlay overlay_{&root_};
  std::optional<PageContext> context_;
  SettingsPage* page_ = nullptr;
};

// Builds the rich text a row shows for its policy; label("Direct", "#8a8a8a") gives "[Direct]"
// inside a span of that colour.
QString label(QString word, const char* color) {
  return QStringLiteral("<span style=\"color:%1\">[%2]</span>").arg(QLatin1String(color), word);
}

TEST_F(RuleEditorWidget, ListsRulesWithTheirPolicyLabels) {
  // The policy must match a word exactly: " DIRECT" with its blank and "REJECT-DROP" do not, and
  // both show as Proxy.
  write(
      "[Rule]\n"
      "DOMAIN-SUFFIX,example.com,DIRECT\n"
      "IP-CIDR,10.0.0.0/8,REJECT\n"
      "DOMAIN-SUFFIX,a.example.com, DIRECT\n"
      "DOMAIN-SUFFIX,b.example.com,REJECT-DROP");
  open();
  EXPECT_EQ(shownRules(), (std::vector<std::pair<QString, QString>>{
                              {"example.com", label("Direct", "#8a8a8a")},
                              {"10.0.0.0/8", label("Reject", "#d93025")},
                              {"a.example.com", label("Proxy", "#2e9d4f")},
                              {"b.example.com", label("Proxy", "#2e9d4f")},
                          }));

  open(AppLocalizationsZh::instance());
  EXPECT_EQ(shownRules()[0].second, label("不经代理", "#8a8a8a"));
  EXPECT_NE(editor().findChild<QPushButton*>(QStringLiteral("addRule"))->text().indexOf("添加规则"),
            -1);
}

TEST_F(RuleEditorWidget, ShowsLoadingUntilTheListIsRead) {
  write("[Rule]\nDOMAIN-SUFFIX,example.com,PROXY");
  open();
  // open() is called only to fill context_. This second editor gets a model that has not read the
  // file yet, so the loading text can be seen; reload() must finish the reading before it returns,
  // as nothing waits here.
  ManualRuleEditorModel model(rulePath());
  ManualRuleEditor section(*context_, model);
  auto* loading = section.findChild<QLabel*>(QStringLiteral("loading"));
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->text(), "Loading...");
  model.reload();
  EXPECT_TRUE(loading->isHidden());
  EXPECT_NE(section.findChild<QWidget*>(QStringLiteral("ruleRow")), nullptr);
}

TEST_F(RuleEditorWidget, AddsTheRuleOfTheInputWithTheChosenPolicy) {
  write("[Rule]");
  open();
  okWith("https://user@www.example.com:8443/path", RulePolicyWord::DIRECT);
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,www.example.com,DIRECT");
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay_.text(), "Edit successful. It will take effect after restarting the app.");
  EXPECT_EQ(editor().dialog(), nullptr);
  EXPECT_EQ(
      shownRules(),
      (std::vector<std::pair<QString, QString>>{{"www.example.com", label("Direct", "#8a8a8a")}}));

  // The next opening starts empty with PROXY again.
  auto& dialog = openDialog();
  EXPECT_TRUE(dialog.inputField()->text().isEmpty());
  EXPECT_EQ(dialog.inputField()->placeholderText(), "please input domain");
  // okWith is not used here because it picks a policy; leaving the choice alone shows that the
  // dialog is back at PROXY and not at the DIRECT of the first rule.
  QTest::keyClicks(dialog.inputField(), "10.2.3.4");
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,www.example.com,DIRECT\nIP-CIDR,10.2.3.4/32,PROXY");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RuleEditorWidget, InvalidInputShowsTheErrorAndEmptyInputNothing) {
  write("[Rule]");
  open();
  // Three blanks are an input, not an empty one, so they raise the error, and the dialog closes
  // even on a refusal.
  okWith("   ", RulePolicyWord::PROXY);
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::Error);
  EXPECT_EQ(overlay_.text(), "please input valid domain");
  EXPECT_EQ(editor().dialog(), nullptr);

  overlay_.close();
  okWith("fe80::1%eth0", RulePolicyWord::PROXY);  // the core could not read the line
  EXPECT_EQ(overlay_.text(), "please input valid domain");
  EXPECT_TRUE(page_->ruleModel().input().isEmpty());

  overlay_.close();
  okWith("", RulePolicyWord::PROXY);
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::None);
  EXPECT_EQ(editor().dialog(), nullptr);
  EXPECT_EQ(read(), "[Rule]");
}

TEST_F(RuleEditorWidget, CancelClearsTheInputAndWritesNothing) {
  write("[Rule]");
  open();
  auto& dialog = openDialog();
  QTest::keyClicks(dialog.inputField(), "example.com");
  // Typed text reaches the model at once, before any ok; cancel therefore has to clear the model
  // and not just the dialog.
  EXPECT_EQ(page_->ruleModel().input(), "example.com");
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("cancel")), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(editor().dialog(), nullptr);
  EXPECT_TRUE(page_->ruleModel().input().isEmpty());
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::None);
  EXPECT_EQ(read(), "[Rule]");
}

TEST_F(RuleEditorWidget, DeleteButtonRemovesTheRule) {
  write("[Rule]\nDOMAIN-SUFFIX,example.com,PROXY\nDOMAIN-SUFFIX,example.org,REJECT");
  open();
  ASSERT_EQ(rows().size(), 2u);
  QTest::mouseClick(rows()[0]->findChild<QToolButton*>(QStringLiteral("deleteRule")),
                    Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(read(), "[Rule]\nDOMAIN-SUFFIX,example.org,REJECT");
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::Success);
  EXPECT_EQ(
      shownRules(),
      (std::vector<std::pair<QString, QString>>{{"example.org", label("Reject", "#d93025")}}));
}

TEST_F(RuleEditorWidget, FailedReadOrWriteShowsFailed) {
  // A folder where the file should be: nothing to list, nothing can be written.
  std::filesystem::create_directory(rulePath());
  open();
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(editor().findChild<QPushButton*>(QStringLiteral("addRule")), nullptr);
  // Adding is offered even though nothing could be read; the attempt then fails and must leave the
  // folder in place, not put a file there.
  okWith("example.com", RulePolicyWord::PROXY);
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::Error);
  EXPECT_EQ(overlay_.text(), "Failed");
  EXPECT_TRUE(std::filesystem::is_directory(rulePath()));

  std::filesystem::remove(rulePath());
  overlay_.close();
  // With the folder gone the file is simply missing, and adding fails again instead of starting a
  // new one.
  okWith("example.com", RulePolicyWord::PROXY);
  EXPECT_EQ(overlay_.text(), "Failed");
  EXPECT_FALSE(std::filesystem::exists(rulePath()));
}

}  // namespace
}  // namespace tarnix::ui
