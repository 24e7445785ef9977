/*
 * Tests the update check from version comparison, through the choice of offer, to the dialog on
 * screen. The first two tests feed tables of cases to the pure functions. The dialog tests run the
 * desktop check against a real page widget, with the running version fixed at 1.0.5 and the
 * offered one held in the shared root state. A test changes that state first, then calls
 * openDialog(), then clicks buttons and reads back the preference or the recorded addresses.
 */
#include "ui/flows/update_check.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include "root_state.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"

namespace tarnix::ui {
namespace {

// Parts compare as numbers, not text: "1.10" beats "1.9" because 10 > 9. A part that is missing,
// empty or not a number counts as 0, so "1.a" equals "1.0".
TEST(CompareVersions, DottedDecimalPartsWithMissingAndNonNumbersAsZero) {
  const struct {
    const char *a, *b;
    int result;
  } cases[] = {
      {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"1.0.5", "1.0.6", -1},
      {"1.a", "1.0", 0},   {"", "0", 0},       {"2", "1.99.99", 1}, {"1.0.5", "1.0.5", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(UpdateOffer, ForcedOptionalOrNone) {
  const auto v = [](std::string version, std::string min) {
    VersionInfo info;
    info.version = std::move(version);
    info.min_version = std::move(min);
    info.url = "https://download.test/tarnix";
    return std::optional<VersionInfo>(info);
  };
  // The running version is 1.0.5 in each case. In "too old, skip or not" it lies below the minimum
  // 1.0.6, so the offer is forced although the offered 1.0.7 is also the skipped one.
  const struct {
    const char* name;
    std::optional<VersionInfo> version;
    std::optional<std::string> skipped;
    UpdateOffer offer;
  } cases[] = {
      {"newer version", v("1.0.6", "1.0.0"), std::nullopt, UpdateOffer::Optional},
      {"that version skipped", v("1.0.6", "1.0.0"), "1.0.6", UpdateOffer::None},
      {"an older one skipped", v("1.0.7", "1.0.0"), "1.0.6", UpdateOffer::Optional},
      {"too old, skip or not", v("1.0.7", "1.0.6"), "1.0.7", UpdateOffer::Forced},
      {"same version", v("1.0.5", ""), std::nullopt, UpdateOffer::None},
      {"empty texts", v("", ""), std::nullopt, UpdateOffer::None},
      {"no version record", std::nullopt, std::nullopt, UpdateOffer::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updateOffer("1.0.5", c.version, c.skipped), c.offer) << c.name;
}

class UpdateDialogs : public ::testing::Test {
 protected:
  // Without a min_version the offer starts out optional; a test that wants the forced dialog sets
  // one before openDialog().
  void SetUp() override {
    Preferences::use_file((dir_.path() / "prefs.ini").string());
    AppGlobals::get().appVersion = "1.0.5";
    root_.settings.site.version = VersionInfo{.version = "1.0.6", .note = "notes", .url = url_};
    page_.resize(960, 720);
    page_.show();
  }

  // Runs one check to its end, then handles events until an update dialog is visible. Null means
  // none appeared within 5 seconds, so a call that expects no dialog takes that whole time.
  UpdateDialog* openDialog() {
    opened_.clear();
    QCoro::waitFor(checkForUpdateDesktop(&page_, context_,
                                         [this](const std::string& u) { opened_.push_back(u); }));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
      QApplication::processEvents();
      if (auto* d = page_.findChild<UpdateDialog*>(); d && d->isVisible()) return d;
    }
    return nullptr;
  }

  test::TempDir dir_{"tnx-update"};
  std::string url_ = "https://download.test/tarnix-1.0.6";
  TestRootState root_;
  // Built from members of root_, so root_ has to be declared before it. page_ comes later still
  // and is therefore destroyed first, together with its child widgets.
  PageContext context_{root_.bridge,   resolveAppLocale(std::vector<std::string>{"en"}),
                       root_.session,  root_.lines,
                       root_.settings, root_.announcements};
  QWidget page_;
  std::vector<std::string> opened_;
};

TEST_F(UpdateDialogs, OncePerLoginSkipRemembersTheVersionAndUpgradeOpensHttpsOnly) {
  UpdateDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->skipButton()->click();
  EXPECT_EQ(Preferences::get().text("skip_update_version"), "1.0.6");
  QApplication::processEvents();
  // The same login: no second check.
  EXPECT_EQ(openDialog(), nullptr);

  // A new login and a newer version: offered again; "Upgrade Now" opens it.
  root_.settings.updateChecked = false;
  // 1.0.6 is the remembered skip; 1.0.7 differs from it and is offered.
  root_.settings.site.version->version = "1.0.7";
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->upgradeButton()->click();
  EXPECT_EQ(opened_, std::vector<std::string>{url_});

  // An address that is not https is never opened.
  root_.settings.updateChecked = false;
  root_.settings.site.version->version = "1.0.8";
  root_.settings.site.version->url = "http://download.test/tarnix";
  dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->upgradeButton()->click();
  // openDialog() emptied the record left by the 1.0.7 step, so an entry here could only come from
  // this round.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateDialogs, TheForcedDialogCannotBeDismissed) {
  // Raises the minimum above the running 1.0.5, which turns the offer from optional to forced.
  root_.settings.site.version->min_version = "1.0.6";
  UpdateDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  // A forced dialog has no Later or Skip button at all: the accessors return null instead of a
  // disabled button.
  EXPECT_EQ(dialog->laterButton(), nullptr);
  EXPECT_EQ(dialog->skipButton(), nullptr);
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  dialog->upgradeButton()->click();
  EXPECT_EQ(opened_, std::vector<std::string>{url_});
}

}  // namespace
}  // namespace tarnix::ui
