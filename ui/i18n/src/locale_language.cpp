#include "ui/i18n/locale_language.hpp"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <array>
#include <utility>

namespace tarnix::ui {
namespace {

// Deprecated language subtags with a preferred value in the IANA language
// subtag registry that a system may still report (old Java and glibc locale
// names use them). Three-letter deprecated codes name languages no system
// offers as a UI language and are left out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDeprecatedLanguages{{
    {"in", "id"},  // Indonesian
    {"iw", "he"},  // Hebrew
    {"ji", "yi"},  // Yiddish
    {"jw", "jv"},  // Javanese
    {"mo", "ro"},  // Moldavian -> Romanian
}};

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string languageOf(std::string_view locale) {
  const auto end = locale.find_first_of("-_.@");
  std::string language(locale.substr(0, end));
  std::ranges::transform(language, language.begin(), lowerAscii);
  const auto* deprecated = std::ranges::find(kDeprecatedLanguages, std::string_view(language),
                                             &std::pair<std::string_view, std::string_view>::first);
  if (deprecated != kDeprecatedLanguages.end()) language = deprecated->second;
  return language;
}

std::vector<std::string> systemPreferredLocales() {
  std::vector<std::string> locales;
  for (const QString& name : QLocale::system().uiLanguages())
    locales.push_back(name.toStdString());
  return locales;
}

}  // namespace tarnix::ui
