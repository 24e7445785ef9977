// The UI's languages: English and Chinese. A page shows the Chinese text of a
// pair when its localisation object is the Chinese one, the English otherwise.
#pragma once

#include <QString>
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ui/i18n/tr.hpp"

namespace tarnix::ui {

// In the order the application offers them.
inline constexpr std::array<std::string_view, 2> kSupportedLocales{"en", "zh"};

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // "en" or "zh".
  virtual std::string_view localeName() const = 0;

  // The pair's text in this language; it views the pair's own storage.
  virtual std::string_view text(const Tr& pair) const = 0;

  QString qtext(const Tr& pair) const;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  static const AppLocalizationsEn& instance();
  std::string_view localeName() const override { return "en"; }
  std::string_view text(const Tr& pair) const override { return pair.en; }
};

class AppLocalizationsZh final : public AppLocalizations {
 public:
  static const AppLocalizationsZh& instance();
  std::string_view localeName() const override { return "zh"; }
  std::string_view text(const Tr& pair) const override { return pair.zh; }
};

struct UnsupportedLocaleError {
  std::string locale;  // as the caller gave it

  std::string message() const;
};

// Whether the locale's language is one of kSupportedLocales.
bool isSupportedLocale(std::string_view locale);

// The object for the locale's language ("en", "zh-Hans-CN", "zh_TW" ...).
// The result points to a process-wide object and is never null.
std::expected<const AppLocalizations*, UnsupportedLocaleError> lookupAppLocalizations(
    std::string_view locale);

// The object for the first of the preferred locales whose language is
// supported; English when none is.
const AppLocalizations& resolveAppLocale(std::span<const std::string> preferredLocales);

// The same for the system's preferred locales, for code outside any page.
const AppLocalizations& resolveAppLocale();

}  // namespace tarnix::ui
