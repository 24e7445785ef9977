/*
 * Renders OutboundError from a table indexed by its kind and repacks it as an I/O error for code
 * that deals in those. The payload is a string or absent for the kinds rendered here, and text()
 * exposes that string.
 */
#include "core/error/outbound_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using OutboundKind = OutboundError::Kind;

// In declaration order. The doubled blanks and the misspellings belong to
// the texts that logs and callers see.
constexpr detail::VariantText kOutboundTexts[] = {
    {"SpecParseError", "parse outbound setting err:{}"},
    {"ParseMethodErr", "parse cipher kind err:{}"},
    {"TransConfig", "parse config from outbound config err:{}"},
    {"FoundFocusByTag", "can't found focus outbound by tag:{}"},
    {"NoFocus", "can't found focus outbound "},
    {"SetOutboundList", "set out bound list:{}"},
    {"NotSupportProtocal", "not support protocal:{}"},
    {"ShadowTlsErr", "shadow tls  protocal innner err:{}"},
    {"AnyTlsErr", "anytls  protocal innner err:{}"},
    {"VlessErr", "vless protocol inner err:{}"},
    {"TlsErr", "tls inner err:{}"},
};
// TlsErr is 10 and the table has 11 rows; inserting a kind means inserting its row at the same
// place.
static_assert(std::size(kOutboundTexts) == static_cast<std::size_t>(OutboundKind::TlsErr) + 1);

}  // namespace

std::string_view OutboundError::name(Kind kind) {
  return detail::text_of(kOutboundTexts, kind).name;
}

// NoFocus, which has no string, yields the shared empty one.
const std::string& OutboundError::text() const {
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : kNone;
}

std::string OutboundError::display() const {
  return detail::render_display(detail::text_of(kOutboundTexts, kind_).display, payload_);
}

std::string OutboundError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

// Hands over only the two rendered strings under kind Other, so the outbound kind survives as text
// alone.
base::IoError OutboundError::to_io_error() const {
  return base::IoError::boxed(base::IoKind::Other, display(), debug());
}

}  // namespace tarnix::core
