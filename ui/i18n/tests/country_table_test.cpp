/*
 * Pins the country table's contents and the two lookups built on it. One test compares the whole
 * table with a written-out list of codes, so adding, removing or moving a country means changing
 * that list and the counts as well. The others check names and flag paths for chosen codes,
 * including ones that must fall back.
 */
#include "ui/i18n/country_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnix::ui {
namespace {

TEST(CountryTable, HoldsTheLineCodesInOrderWithBothNames) {
  const std::string expectedCodes =
      "ad ae al am ar at au az ba bd be bg bh bo br by ca cf cg ch cl cn co cr cs cu cy cz de dk "
      "do dz ec ee eg es fi fr uk ge gr gt hk hr hu id ie il in iq ir is it jm jo jp ke kg kh kr "
      "kw kz la lb lk lt lu lv ma md me mk mm mn mo mt mx my ng nl no np nz om pa pe ph pk pl pr "
      "pt py qa ro rs ru sa se sg si sk th tn tr tw ua us uy uz ve vn za";
  std::istringstream words(expectedCodes);
  // Splits the list at white space; the {} is the end-of-stream iterator.
  std::vector<std::string> expected{std::istream_iterator<std::string>(words), {}};

  std::vector<std::string> codes;
  std::set<std::string_view> withoutFlag;
  for (const CountryEntry& entry : CountryTable::get().entries()) {
    codes.emplace_back(entry.code);
    EXPECT_FALSE(entry.zh.empty()) << entry.code;
    EXPECT_FALSE(entry.en.empty()) << entry.code;
    // Compares addresses, not contents: the index has to lead back to this very entry. A code
    // listed twice would fail at its second entry, because the index keeps the first.
    EXPECT_EQ(CountryTable::get().find(entry.code), &entry) << entry.code;
    if (!entry.hasFlag) withoutFlag.insert(entry.code);
  }
  EXPECT_EQ(codes.size(), 112u);
  EXPECT_EQ(codes, expected);
  // The set sorts its members, so this holds wherever the four stand in the table.
  EXPECT_EQ(withoutFlag, (std::set<std::string_view>{"ad", "cf", "cg", "cs"}));
}

TEST(CountryDisplayName, NamesInTheLanguageOfTheSystemsFirstLocale) {
  struct Case {
    std::string_view code;
    std::string_view zh;
    std::string_view en;
  };
  // "cs" and "cz" share a Chinese name but differ in English, so they must stay separate entries.
  const Case cases[] = {
      {"uk", "英国", "United Kingdom"},
      {"us", "美国", "America"},
      {"hk", "香港", "Hongkong"},
      {"mo", "澳门", "Macao"},
      {"tw", "台湾省", "Taiwan"},
      {"kr", "韩国", "Korea"},
      {"cs", "捷克", "Czech"},
      {"cz", "捷克", "Czech Republic"},
      {"ba", "波黑", "Bosnia and Herzegovina"},
      {"mk", "北马其顿", "North Macedonia"},
      {"do", "多米尼加", "Dominican Republic"},
      {"ad", "安道尔共和国", "Andorra"},
      {"cf", "中非共和国", "Central African Republic"},
      {"cg", "刚果", "Congo"},
      {"ae", "阿拉伯联合酋长国", "United Arab Emirates"},
      {"ru", "俄罗斯", "Russia"},
      {"ir", "伊朗", "Iran"},
      {"la", "老挝", "Laos"},
      {"vn", "越南", "Vietnam"},
      {"md", "摩尔多瓦", "Moldova"},
      {"cn", "中国", "China"},
      {"de", "德国", "Germany"},
      // Not in the table: the ISO code of the United Kingdom, upper case, empty.
      {"gb", "未知", "Unknown"},
      {"US", "未知", "Unknown"},
      {"", "未知", "Unknown"},
  };
  const std::vector<std::string> chinese{"zh-Hans-CN", "en"};
  const std::vector<std::string> english{"en-US", "zh"};
  // The system's first locale decides even when the pages are Chinese.
  const std::vector<std::string> frenchThenChinese{"fr-FR", "zh-CN"};
  const std::vector<std::string> none;
  // Each code is asked for under four lists, and only the one that begins with Chinese gives the
  // Chinese name. English serves for English, for French and for an empty list, so "us" is "美国"
  // once and "America" three times.
  for (const Case& c : cases) {
    EXPECT_EQ(countryDisplayName(c.code, chinese), c.zh) << c.code;
    EXPECT_EQ(countryDisplayName(c.code, english), c.en) << c.code;
    EXPECT_EQ(countryDisplayName(c.code, frenchThenChinese), c.en) << c.code;
    EXPECT_EQ(countryDisplayName(c.code, none), c.en) << c.code;
  }
}

TEST(CountryFlagAsset, FlagForCodesOfTheFlagSetElseDefault) {
  struct Case {
    std::string_view code;
    std::string_view asset;
  };
  // The default is reached in two ways: "cs", "ad", "cf" and "cg" are in the table without a flag,
  // while "US", "gb", the empty code and "../us" are not in it.
  const Case cases[] = {
      {"us", "assets/images/country/us.png"},         {"uk", "assets/images/country/uk.png"},
      {"cz", "assets/images/country/cz.png"},         {"cs", "assets/images/country/default.png"},
      {"ad", "assets/images/country/default.png"},    {"cf", "assets/images/country/default.png"},
      {"cg", "assets/images/country/default.png"},    {"US", "assets/images/country/default.png"},
      {"gb", "assets/images/country/default.png"},    {"", "assets/images/country/default.png"},
      {"../us", "assets/images/country/default.png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(countryFlagAsset(c.code), c.asset) << c.code;
}

}  // namespace
}  // namespace tarnix::ui
