/*
 * Drives the settings page with mouse clicks and combo-box signals and checks what reaches the
 * settings store, the preferences file and the message overlay. A restart is imitated by loading
 * the same preferences file into a second SettingsStore and building the page again over it, so
 * only what was written to the file can come back. The fixture owns the widgets and the context
 * the page is built from; the context must be filled in before a page is made. The back-arrow test
 * builds the page through a route table and a Navigator instead.
 */
#include "ui/pages/settings_page.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "root_state.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/page_context.hpp"
#include "ui/app/preferences.hpp"
#include "ui/i18n/app_localizations.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/state/core_config.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {
namespace {

class SettingsPageTest : public ::testing::Test {
 protected:
  // The preferences are redirected before any page or loader reads them. Messages stay up for a
  // minute, so an assertion on the overlay cannot miss one that has already timed out.
  void SetUp() override {
    Preferences::use_file((dir_ / "prefs.ini").string());
    test::write_file(rulePath(), "[Rule]", 0644);
    overlay_.setMessageDuration(std::chrono::minutes(1));
    root_.resize(480, 800);
  }

  std::string rulePath() const { return (dir_ / "acl_manual.conf").string(); }

  // A page as the route builds it, over the given store.
  SettingsPage& open(SettingsStore& settings,
                     const AppLocalizations& texts = AppLocalizationsEn::instance()) {
    // The old page goes before emplace destroys the context it was built with. On the first call
    // page_ is null and delete does nothing. Widget pointers taken from the earlier page are
    // dangling after this.
    delete page_;
    context_.emplace(PageContext{state_.bridge, texts, state_.session, state_.lines, settings,
                                 state_.announcements, nullptr, nullptr, &overlay_});
    page_ = new SettingsPage(*context_, rulePath(), &root_);
    root_.show();
    return *page_;
  }

  // Returns a list rather than one mode, so that no selection and a double selection both show up
  // in a comparison. The order is that of kProxyModeOptions.
  std::vector<ProxyMode> checkedModes() const {
    std::vector<ProxyMode> out;
    for (const auto& option : kProxyModeOptions)
      if (page_->proxyModeButton(option.mode)->isChecked()) out.push_back(option.mode);
    return out;
  }

  // A failed ASSERT_GE leaves only this helper, not the calling test. findData gives -1 for a key
  // that is not in the list.
  void chooseDns(std::string_view key) {
    auto* field = page_->dnsField();
    const int index = field->findData(QString::fromUtf8(key));
    ASSERT_GE(index, 0);
    field->setCurrentIndex(index);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
    // signal is raised by hand.
    emit field->activated(index);
  }

  test::TempDir dir_;
  TestRootState state_;
  QWidget root_;
  // Declared after root_, so it is destroyed first and has left its parent before root_ deletes
  // its remaining children.
  Overlay overlay_{&root_};
  std::optional<PageContext> context_;
  SettingsPage* page_ = nullptr;
};

TEST_F(SettingsPageTest, ChosenProxyModeReachesStoreAndPreferencesAndComesBackAtStart) {
  for (const auto& option : kProxyModeOptions) {
    SCOPED_TRACE(std::string(proxyModeWord(option.mode)));
    SettingsStore settings;
    open(settings);
    // Attached after the page is built, so the count of 1 covers the click alone.
    QSignalSpy changed(&settings, &SettingsStore::changed);
    auto* radio = page_->proxyModeButton(option.mode);
    // QTest clicks the centre of a widget by default. This point is 8 pixels from the left edge at
    // half height, so the click does not depend on how far the row stretches.
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
    EXPECT_EQ(settings.config.ctl.proxy_mode, option.mode);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Preferences::get().text(kProxyModePref), std::string(proxyModeWord(option.mode)));
    EXPECT_EQ(checkedModes(), std::vector<ProxyMode>{option.mode});
    EXPECT_EQ(overlay_.kind(), Overlay::Kind::None) << "no message for the proxy mode";

    // The next start: the stored mode is in the new configuration and selected.
    SettingsStore restarted;
    // The two stores share nothing but the preferences file; a mode kept only in the first store
    // would fail here.
    loadStoredSettings(restarted);
    EXPECT_EQ(restarted.config.ctl.proxy_mode, option.mode);
    open(restarted);
    EXPECT_EQ(checkedModes(), std::vector<ProxyMode>{option.mode});
  }
}

TEST_F(SettingsPageTest, DirectSelectsNoRowAndTheRowsFollowTheStore) {
  Preferences::get().set_text(kProxyModePref, "direct");
  loadStoredSettings(state_.settings);
  open(state_.settings);
  // "direct" is a valid stored mode but has no row, so it must show as nothing checked rather than
  // as some default row.
  EXPECT_TRUE(checkedModes().empty());

  state_.settings.config.ctl.proxy_mode = ProxyMode::AUTO_WHITE;  // the connect page's mode sheet
  // Writing to config directly tells nobody; the page learns of the new mode through notify().
  state_.settings.notify();
  EXPECT_EQ(checkedModes(), std::vector<ProxyMode>{ProxyMode::AUTO_WHITE});
  state_.settings.config.ctl.proxy_mode = ProxyMode::DIRECT;
  state_.settings.notify();
  // Going from one checked row back to none is the delicate step: in Qt the checked button of an
  // exclusive group ignores setChecked(false).
  EXPECT_TRUE(checkedModes().empty());
}

TEST_F(SettingsPageTest, ChosenDnsPresetIsStoredAndAppliedOnlyAtTheNextStart) {
  open(state_.settings);
  EXPECT_EQ(page_->dnsField()->currentIndex(), -1) << "nothing stored, nothing selected";

  chooseDns("cloudflare");
  EXPECT_EQ(Preferences::get().text(kDnsPresetPref), "cloudflare");
  EXPECT_EQ(page_->model().selectedDnsKey(), "cloudflare");
  EXPECT_EQ(page_->model().dnsFieldText(), "cloudflare");
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay_.text(), "Edit successful. It will take effect after restarting the app.");
  // The choice is kept in the preferences and the page's model, while the store keeps its DNS
  // setting empty until the next load.
  EXPECT_FALSE(state_.settings.config.dns.setting.has_value()) << "the running configuration stays";

  SettingsStore restarted;
  loadStoredSettings(restarted);
  ASSERT_TRUE(restarted.config.dns.setting.has_value());
  EXPECT_EQ(restarted.config.dns.setting->secure, dnsPresetFor("cloudflare").secure);
  EXPECT_EQ(restarted.config.dns.setting->bare, dnsPresetFor("cloudflare").bare);
  open(restarted);
  EXPECT_EQ(page_->dnsField()->currentData().toString(), "cloudflare");
}

TEST_F(SettingsPageTest, ChoosingTheSelectedPresetAgainWritesNothingAndSaysNothing) {
  Preferences::get().set_text(kDnsPresetPref, "baidu");
  open(state_.settings);
  EXPECT_EQ(page_->dnsField()->currentData().toString(), "baidu");
  // Changed behind the page's back: a write would show.
  Preferences::get().set_text(kDnsPresetPref, "ali");
  // The index does not change, but chooseDns still emits activated, as Qt does when a user picks
  // the current item again. So the page's handler does run and has to notice that "baidu" is
  // already selected.
  chooseDns("baidu");
  EXPECT_EQ(Preferences::get().text(kDnsPresetPref), "ali");
  EXPECT_EQ(overlay_.kind(), Overlay::Kind::None);
}

TEST_F(SettingsPageTest, TextsInBothLanguages) {
  const struct {
    const AppLocalizations& texts;
    const char* title;
    const char* section;
    const char* globalProxy;
    const char* firstDnsProvider;
  } cases[] = {
      {AppLocalizationsEn::instance(), "Setting", "Default Proxy Model", "Global Proxy", "Alibaba"},
      {AppLocalizationsZh::instance(), "设置", "默认代理模式", "全局代理", "阿里"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    open(state_.settings, c.texts);
    EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("title"))->text(), c.title);
    QStringList labels;
    for (auto* label : page_->findChildren<QLabel*>())
      labels << label->text();
    EXPECT_TRUE(labels.contains(c.section));
    EXPECT_TRUE(labels.contains("DNS"));
    EXPECT_EQ(page_->proxyModeButton(ProxyMode::GLOBAL_PROXY)->text(), c.globalProxy);
    EXPECT_EQ(page_->proxyModeButton(ProxyMode::DIRECT), nullptr);
    ASSERT_EQ(page_->dnsField()->count(), static_cast<int>(kDnsOptions.size()));
    // An entry reads provider, colon, plain address. The address is taken from the preset table,
    // so the test pins the format and the place of "ali" as first entry, not the address itself.
    EXPECT_EQ(page_->dnsField()->itemText(0), QString::fromUtf8(c.firstDnsProvider) + ":" +
                                                  QString::fromStdString(dnsPresetFor("ali").bare));
  }
}

TEST_F(SettingsPageTest, BackArrowClosesThePage) {
  context_.emplace(PageContext{state_.bridge, AppLocalizationsEn::instance(), state_.session,
                               state_.lines, state_.settings, state_.announcements, nullptr,
                               nullptr, &overlay_});
  const auto blank = [](PageContext&, const RouteParams&) -> QWidget* { return new QWidget; };
  const std::string path = rulePath();
  RouteTable table{{{"/desktop_home", blank},
                    {std::string(kSettingsLocation),
                     [path](PageContext& context, const RouteParams&) -> QWidget* {
                       return new SettingsPage(context, path);
                     }}},
                   blank};
  Navigator navigator(*context_, std::move(table),
                      {[] { return false; }, [] { return std::optional<std::string>(); }}, &root_);
  // The home route lies beneath the settings page, so the arrow has somewhere to return to: depth
  // 2 after the push, 1 after the click.
  navigator.go("/desktop_home");
  navigator.push(kSettingsLocation);
  auto* page = qobject_cast<SettingsPage*>(navigator.currentPage());
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->backButton(), Qt::LeftButton);
  // Runs queued events first, so the checks hold even if the page is closed from the event loop.
  QApplication::processEvents();
  EXPECT_EQ(navigator.currentLocation(), "/desktop_home");
  EXPECT_EQ(navigator.depth(), 1);
}

}  // namespace
}  // namespace tarnix::ui
