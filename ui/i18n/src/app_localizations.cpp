/*
 * Turns locale tags into one of two shared, stateless language objects. A tag is reduced to its
 * language by languageOf(), matched against "en" and "zh", and the preferred-locale functions
 * build on that lookup, falling back to English.
 */
#include "ui/i18n/app_localizations.hpp"

#include <algorithm>

#include "ui/i18n/locale_language.hpp"

namespace tarnix::ui {

// The view need not end in a zero byte, so its length is passed along with the pointer.
QString AppLocalizations::qtext(const Tr& pair) const {
  const std::string_view chosen = text(pair);
  return QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size()));
}

const AppLocalizationsEn& AppLocalizationsEn::instance() {
  static const AppLocalizationsEn english;
  return english;
}

const AppLocalizationsZh& AppLocalizationsZh::instance() {
  static const AppLocalizationsZh chinese;
  return chinese;
}

std::string UnsupportedLocaleError::message() const {
  return "AppLocalizations has no texts for the unsupported locale \"" + locale + "\"";
}

bool isSupportedLocale(std::string_view locale) {
  return std::ranges::find(kSupportedLocales, languageOf(locale)) != kSupportedLocales.end();
}

std::expected<const AppLocalizations*, UnsupportedLocaleError> lookupAppLocalizations(
    std::string_view locale) {
  const std::string language = languageOf(locale);
  if (language == "en") return &AppLocalizationsEn::instance();
  if (language == "zh") return &AppLocalizationsZh::instance();
  // Keeps the caller's tag, not the reduced language: "iw-IL" is reported as such, not as "he".
  return std::unexpected(UnsupportedLocaleError{std::string(locale)});
}

const AppLocalizations& resolveAppLocale(std::span<const std::string> preferredLocales) {
  for (const std::string& locale : preferredLocales) {
    const auto found = lookupAppLocalizations(locale);
    if (found) return **found;
  }
  return AppLocalizationsEn::instance();
}

const AppLocalizations& resolveAppLocale() {
  // The names are needed only during the call; the returned reference is to a static object.
  const std::vector<std::string> preferred = systemPreferredLocales();
  return resolveAppLocale(preferred);
}

}  // namespace tarnix::ui
