/*
 * Renders InboundError in two forms from one table row, chosen by kind_. display() uses the row's
 * template and debug() its name, and the payload variant fills in the rest.
 */
#include "core/error/inbound_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

using InboundKind = InboundError::Kind;

// In declaration order. "inboundbound" and the blanks before the colons
// belong to the texts that logs show.
constexpr detail::VariantText kInboundTexts[] = {
    {"TunErr", "tun inbound err:{}"},
    {"TransConfig", "parse config from inboundbound config err:{}"},
    {"NotSupportProtocol", "not support inboundbound protocol :{}"},
    {"NoFocusOutBound", "no focus outbound"},
    {"AuthDeny", "inbound auth check failed :{}"},
    {"SocksErr", "{}"},
    {"Socks4Err", "{}"},
    {"Io", "{}"},
    {"JoinErr", "{}"},
    {"HttpErr", "{}"},
    {"LocalDnsErr", "local dns err:{}"},
};
// 11 rows, last index 10. A kind placed after LocalDnsErr needs this line changed as well.
static_assert(std::size(kInboundTexts) == static_cast<std::size_t>(InboundKind::LocalDnsErr) + 1);

}  // namespace

std::string_view InboundError::name(Kind kind) {
  return detail::text_of(kInboundTexts, kind).name;
}

// A wrapping row is a plain {}, so SocksErr around version 6 reads just "unsupported socks version
// 0x6".
std::string InboundError::display() const {
  return detail::render_display(detail::text_of(kInboundTexts, kind_).display, payload_);
}

std::string InboundError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

}  // namespace tarnix::core
