/*
 * Checks how stored preferences become settings at start and how the savers write them back. Most
 * tests are tables whose rows carry a small function that puts a value in the preferences, or
 * leaves it out, before the loader runs. Values are read through the single loaders and through
 * loadStoredSettings, which fills a whole SettingsStore. Both the preferences and AppGlobals are
 * process-wide, so the fixture points the first at its own files and puts the second back after
 * each test.
 */
#include "ui/state/settings_persistence.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "test_support/temp_dir.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/app/preferences.hpp"
#include "ui/app/stores.hpp"
#include "ui/state/core_config.hpp"

namespace tarnix::ui {
namespace {

class SettingsPersistence : public ::testing::Test {
 protected:
  void SetUp() override {
    usePreferences();
    // Copies the whole object before the lines below overwrite it; TearDown assigns this copy
    // back.
    globals_ = AppGlobals::get();
    AppGlobals::get().currentApiHost = "https://127.0.0.1:4431";
    // The current host also appears in the list, so a loader that dropped duplicates would be
    // noticed.
    AppGlobals::get().apiHosts = {"https://127.0.0.1:4432", "https://127.0.0.1:4431"};
  }
  void TearDown() override { AppGlobals::get() = globals_; }

  // A fresh preferences file, so that each row starts with nothing stored.
  void usePreferences() {
    // The counter gives every call a new name: SetUp takes prefs1.ini, the first table row
    // prefs2.ini, and so on.
    Preferences::use_file((dir_.path() / ("prefs" + std::to_string(++files_) + ".ini")).string());
  }

  test::TempDir dir_;
  int files_ = 0;
  AppGlobals globals_;
};

// How a row puts its value in the store: a text, a list, or nothing.
using Store = std::function<void(std::string_view key)>;
// The value is captured by copy because the returned function outlives this call. The key comes
// only when the row runs, so one helper serves each preference.
Store text(std::string value) {
  return [value](std::string_view key) { Preferences::get().set_text(key, value); };
}
Store list(std::vector<std::string> values) {
  return [values](std::string_view key) { Preferences::get().set_list(key, values); };
}
// Writes nothing at all, which is a different case from text(""), where the key exists with an
// empty value.
const Store kAbsent = [](std::string_view) {};

// Matching is exact: other letter case, a leading blank or a value of the wrong kind all count as
// unknown and give AUTO_DNS.
TEST_F(SettingsPersistence, StoredProxyModeExactWordsElseAutoDns) {
  const struct {
    const char* name;
    Store stored;
    ProxyMode mode;
  } cases[] = {
      {"absent", kAbsent, ProxyMode::AUTO_DNS},
      {"global_proxy", text("global_proxy"), ProxyMode::GLOBAL_PROXY},
      {"auto_white", text("auto_white"), ProxyMode::AUTO_WHITE},
      {"auto_dns", text("auto_dns"), ProxyMode::AUTO_DNS},
      {"direct", text("direct"), ProxyMode::DIRECT},
      {"upper-case enumeration name", text("GLOBAL_PROXY"), ProxyMode::AUTO_DNS},
      {"enumeration text form", text("ProxyMode.DIRECT"), ProxyMode::AUTO_DNS},
      {"blank around the word", text(" direct"), ProxyMode::AUTO_DNS},
      {"empty", text(""), ProxyMode::AUTO_DNS},
      {"stored as a list", list({"direct"}), ProxyMode::AUTO_DNS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usePreferences();
    c.stored(kProxyModePref);
    EXPECT_EQ(loadProxyModePref(), c.mode);
    SettingsStore settings;
    // Starts from a mode other than the fallback. In the "absent" row the store has to go from
    // GLOBAL_PROXY to AUTO_DNS, so a loader that skips missing values would fail.
    settings.config.ctl.proxy_mode = ProxyMode::GLOBAL_PROXY;
    loadStoredSettings(settings);
    EXPECT_EQ(settings.config.ctl.proxy_mode, c.mode);
  }
}

TEST_F(SettingsPersistence, StoredRunModeTunOnlyForExactWord) {
  const struct {
    const char* name;
    Store stored;
    WindowsRunMode mode;
  } cases[] = {
      {"absent", kAbsent, WindowsRunMode::System},
      {"tun", text("tun"), WindowsRunMode::Tun},
      {"system", text("system"), WindowsRunMode::System},
      {"upper case", text("TUN"), WindowsRunMode::System},
      {"empty", text(""), WindowsRunMode::System},
      {"enumeration text form", text("WindowsRunMode.Tun"), WindowsRunMode::System},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usePreferences();
    c.stored(kRunModePref);
    EXPECT_EQ(loadRunModePref(), c.mode);
    SettingsStore settings;
    // Starts each row from the opposite of the expected mode, so no row passes unless the loader
    // writes the field.
    settings.runMode = c.mode == WindowsRunMode::Tun ? WindowsRunMode::System : WindowsRunMode::Tun;
    loadStoredSettings(settings);
    EXPECT_EQ(settings.runMode, c.mode);
  }
}

// Unlike the proxy and run modes, a missing preset leaves the store's field unset instead of
// writing a default. A key that is present but unknown does set it, to the default pair.
TEST_F(SettingsPersistence, StoredDnsPresetSetsTheDnsSettingOnlyWhenPresent) {
  const auto cloudflare = dnsPresetFor("cloudflare");
  const auto fallback = dnsPresetFor("no-such-preset");
  // If the two pairs were equal, the unknown-key rows could not be told from the known one.
  ASSERT_NE(cloudflare.secure, fallback.secure);
  const struct {
    const char* name;
    Store stored;
    std::optional<DnsPair> setting;
  } cases[] = {
      {"absent: the built-in setting stays", kAbsent, std::nullopt},
      {"known key", text("cloudflare"), cloudflare},
      {"unknown key: the default pair", text("google"), fallback},
      {"other letter case is unknown", text("CloudFlare"), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usePreferences();
    c.stored(kDnsPresetPref);
    SettingsStore settings;
    const auto platform = settings.config.dns.platform;
    loadStoredSettings(settings);
    // Fatal on purpose: the comparisons below dereference the optional.
    ASSERT_EQ(settings.config.dns.setting.has_value(), c.setting.has_value());
    if (c.setting) {
      EXPECT_EQ(settings.config.dns.setting->secure, c.setting->secure);
      EXPECT_EQ(settings.config.dns.setting->bare, c.setting->bare);
    }
    // Loading a preset must touch only the chosen setting, so the platform pair is compared with
    // the copy taken before.
    EXPECT_EQ(settings.config.dns.platform.secure, platform.secure);
  }
}

TEST_F(SettingsPersistence, SaversWriteTheWordsTheLoadersRead) {
  for (const auto mode :
       {ProxyMode::GLOBAL_PROXY, ProxyMode::AUTO_WHITE, ProxyMode::AUTO_DNS, ProxyMode::DIRECT}) {
    ASSERT_TRUE(saveProxyModePref(mode));
    // Checks the raw text as well as the round trip; a saver and a loader that agreed on some
    // other word would pass the round trip alone.
    EXPECT_EQ(Preferences::get().text(kProxyModePref), std::string(proxyModeWord(mode)));
    EXPECT_EQ(loadProxyModePref(), mode);
  }
  // Tun goes first because System is also what the loader returns when nothing is stored. Saved
  // second, it has to replace a stored "tun".
  for (const auto mode : {WindowsRunMode::Tun, WindowsRunMode::System}) {
    ASSERT_TRUE(saveRunModePref(mode));
    EXPECT_EQ(Preferences::get().text(kRunModePref), std::string(runModeWord(mode)));
    EXPECT_EQ(loadRunModePref(), mode);
  }
  // The saves above used other keys, so no preset is stored yet, and that is reported as no value
  // rather than as a default key.
  EXPECT_EQ(loadDnsPref(), std::nullopt);
  ASSERT_TRUE(saveDnsPref("qihoo"));
  EXPECT_EQ(loadDnsPref(), "qihoo");

  EXPECT_FALSE(loadIntroduceFlag());
  ASSERT_TRUE(markIntroduceShown());
  EXPECT_TRUE(loadIntroduceFlag());
}

TEST_F(SettingsPersistence, ApiHostsAppendedToWhiteHostsEveryTimeWithoutTellingListeners) {
  SettingsStore settings;
  QSignalSpy changed(&settings, &SettingsStore::changed);
  loadStoredSettings(settings);
  // The current host comes first, then the API hosts in their own order, which puts port 4431 in
  // the list twice.
  const std::vector<std::string> once{"https://127.0.0.1:4431", "https://127.0.0.1:4432",
                                      "https://127.0.0.1:4431"};
  ASSERT_TRUE(settings.config.acl.white_host.has_value());
  EXPECT_EQ(*settings.config.acl.white_host, once);

  // The configuration lives for the whole run: a second splash adds them again.
  loadStoredSettings(settings);
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(*settings.config.acl.white_host, twice);
  // Counts over both loads: the store is filled silently, so code that needs to react must not
  // wait for changed.
  EXPECT_EQ(changed.count(), 0);
}

}  // namespace
}  // namespace tarnix::ui
