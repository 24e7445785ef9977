// The language part of a locale tag, and the system's preferred locales.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnix::ui {

// The lower-case language subtag of a BCP 47 ("zh-Hant-TW") or POSIX
// ("zh_CN.UTF-8") locale, with a deprecated code replaced by its preferred
// value ("iw" -> "he", "in" -> "id").
std::string languageOf(std::string_view locale);

// The user's preferred UI locales, most preferred first.
std::vector<std::string> systemPreferredLocales();

}  // namespace tarnix::ui
