// The countries of the lines: a line's two-letter lower-case code gives its
// display name and its flag image.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnix::ui {

struct CountryEntry {
  std::string_view code;  // two letters, lower case; "uk" for the United Kingdom
  std::string_view zh;    // usual short Chinese name
  std::string_view en;    // usual short English name
  bool hasFlag;           // whether assets/images/country/<code>.png exists
};

class CountryTable {
 public:
  // The one table, built on first use.
  static const CountryTable& get();

  // Exact lookup: "US" is not "us". Null when the code is absent.
  const CountryEntry* find(std::string_view code) const;

  // Every entry, in table order.
  std::span<const CountryEntry> entries() const;

 private:
  CountryTable();
  std::unordered_map<std::string_view, const CountryEntry*> byCode_;
};

// The code's name in the language of the system's first preferred locale
// (not the application's): Chinese for "zh", English otherwise; "未知" or
// "Unknown" for a code the table does not have.
std::string_view countryDisplayName(std::string_view code);
std::string_view countryDisplayName(std::string_view code,
                                    std::span<const std::string> preferredLocales);

// "assets/images/country/<code>.png" for a code with a flag, else
// "assets/images/country/default.png". Exact: "US" gets the default.
std::string countryFlagAsset(std::string_view code);

}  // namespace tarnix::ui
