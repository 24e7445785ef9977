#include "core/error/config_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using ConfigKind = ConfigError::Kind;

// In declaration order. A JSON error shows its own text: the message, with
// " at line L column C" when the line is known.
constexpr detail::VariantText kConfigTexts[] = {
    {"JoinErr", "{}"},
    {"ConfigJsonFormat", "{}"},
    {"NoConfigFile", "not found config file for `{}`"},
    {"ParamError", "json param error:`{}`"},
    {"NotSupport", "`{}`"},
    {"Todo", "`{}`"},
};
static_assert(std::size(kConfigTexts) == static_cast<std::size_t>(ConfigKind::Todo) + 1);

}  // namespace

std::string_view ConfigError::name(Kind kind) {
  return detail::text_of(kConfigTexts, kind).name;
}

std::string ConfigError::display() const {
  return detail::render_display(detail::text_of(kConfigTexts, kind_).display, payload_);
}

std::string ConfigError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

}  // namespace tarnix::core
