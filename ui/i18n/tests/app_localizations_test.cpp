/*
 * Checks the way from a locale tag to a displayed text: the language is cut out of the tag, a
 * language object is chosen for it, and that object picks one side of a text pair. Most tests run
 * a table of cases and add the input to the failure message. The last one guards the list of
 * shared texts itself.
 */
#include "ui/i18n/app_localizations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ui/i18n/common_texts.hpp"
#include "ui/i18n/locale_language.hpp"

namespace tarnix::ui {
namespace {

TEST(LanguageOf, TakesTheLanguageSubtagAndReplacesDeprecatedCodes) {
  struct Case {
    std::string_view locale;
    std::string_view language;
  };
  // The cases cover each separator ('-', '_', '.', '@'), upper case, and the five deprecated
  // codes. "MO" shows that lowering comes before the replacement: it becomes "mo", then "ro".
  const Case cases[] = {
      {"zh-Hant-TW", "zh"}, {"en_US.UTF-8", "en"}, {"ZH-hans", "zh"}, {"sr@latin", "sr"},
      {"iw-IL", "he"},      {"in", "id"},          {"ji", "yi"},      {"jw_ID", "jv"},
      {"MO", "ro"},         {"he", "he"},          {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(languageOf(c.locale), c.language) << c.locale;
}

TEST(ResolveAppLocale, FirstPreferredLocaleWithASupportedLanguageDecides) {
  struct Case {
    std::vector<std::string> preferred;
    std::string_view expected;
  };
  // Unsupported entries are passed over, not treated as a decision for English: "iw-IL", "in-ID",
  // "ZH" reduce to "he", "id", "zh", and the third decides. The POSIX locale "C" reduces to "c"
  // and falls back to English.
  const Case cases[] = {
      {{"de", "zh-Hant-TW"}, "zh"},
      {{"de", "fr"}, "en"},
      {{}, "en"},
      {{"en-US", "zh-CN"}, "en"},
      {{"zh_CN.UTF-8", "en"}, "zh"},
      {{"iw-IL", "in-ID", "ZH"}, "zh"},
      {{"C"}, "en"},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.preferred);
    EXPECT_EQ(resolveAppLocale(c.preferred).localeName(), c.expected) << label;
  }
}

TEST(LookupAppLocalizations, SupportsEnglishAndChineseByLanguageAlone) {
  for (const auto& [locale, expected] : {std::pair{"en", "en"},
                                         {"en-GB", "en"},
                                         {"zh", "zh"},
                                         {"zh-Hans-CN", "zh"},
                                         {"zh_TW", "zh"}}) {
    const auto found = lookupAppLocalizations(locale);
    ASSERT_TRUE(found.has_value()) << locale;
    EXPECT_EQ((*found)->localeName(), expected) << locale;
    EXPECT_TRUE(isSupportedLocale(locale)) << locale;
  }
}

TEST(LookupAppLocalizations, UnsupportedLocaleFailsNamingIt) {
  // "iw" is replaced by "he" inside the lookup, yet the error has to name "iw", as the caller
  // wrote it.
  for (const std::string_view locale : {"de-DE", "fr", "iw", ""}) {
    const auto found = lookupAppLocalizations(locale);
    ASSERT_FALSE(found.has_value()) << locale;
    EXPECT_EQ(found.error().locale, locale);
    EXPECT_NE(found.error().message().find("\"" + std::string(locale) + "\""), std::string::npos)
        << found.error().message();
    EXPECT_FALSE(isSupportedLocale(locale)) << locale;
  }
}

TEST(AppLocalizations, EachLanguagePicksItsSideOfAPair) {
  const AppLocalizations& en = AppLocalizationsEn::instance();
  const AppLocalizations& zh = AppLocalizationsZh::instance();
  EXPECT_EQ(en.text(texts::kNetworkError), "Network Error");
  EXPECT_EQ(zh.text(texts::kNetworkError), "网络异常");
  EXPECT_EQ(en.text(texts::kInnerError), "Inner Error");
  EXPECT_EQ(zh.text(texts::kInnerError), "内部异常");
  EXPECT_EQ(zh.text({"Login", "登录"}), "登录");
  // The QString form decodes UTF-8, not Latin-1.
  EXPECT_EQ(zh.qtext(texts::kInnerError), QString::fromUtf16(u"内部异常"));
  // Four characters, one UTF-16 unit each. Read as Latin-1, the 12 UTF-8 bytes would give a size
  // of 12.
  EXPECT_EQ(zh.qtext(texts::kInnerError).size(), 4);
}

TEST(SharedTexts, EveryPairHasBothLanguagesAndAUniqueName) {
  std::set<std::string_view> names;
  for (const texts::NamedText& named : texts::kAll) {
    EXPECT_FALSE(named.text.en.empty()) << named.name;
    EXPECT_FALSE(named.text.zh.empty()) << named.name;
    // Equal sides would mean a pair that was left untranslated.
    EXPECT_NE(named.text.en, named.text.zh) << named.name;
    // insert() reports false for a name already in the set, which catches an entry listed twice.
    EXPECT_TRUE(names.insert(named.name).second) << named.name;
  }
}

}  // namespace
}  // namespace tarnix::ui
