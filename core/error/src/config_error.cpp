#include "core/error/config_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using K = ConfigError::Kind;

// In declaration order. A JSON error shows its own text: the message, with
// " at line L column C" when the line is known.
constexpr detail::VariantText kTexts[] = {
    {"JoinErr", "{}"},
    {"ConfigJsonFormat", "{}"},
    {"NoConfigFile", "not found config file for `{}`"},
    {"ParamError", "json param error:`{}`"},
    {"NotSupport", "`{}`"},
    {"Todo", "`{}`"},
};
static_assert(std::size(kTexts) == static_cast<std::size_t>(K::Todo) + 1);

}  // namespace

std::string_view ConfigError::name(Kind kind) {
  return detail::text_of(kTexts, kind).name;
}

std::string ConfigError::display() const {
  return detail::render_display(detail::text_of(kTexts, kind_).display, payload_);
}

std::string ConfigError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

}  // namespace tarnix::core
