/*
 * Renders SOCKS4 replies and errors, each from its own table. An error of kind Result wraps a
 * reply, so its rendering goes through the helpers back into the reply's own display() or debug().
 * A reply has no payload variant to hand on; one is built for each call.
 */
#include "core/error/socks4_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

// In code order; Other shows its code in decimal.
constexpr detail::VariantText kReplyTexts[] = {
    {"RequestGranted", "request granted"},
    {"RequestRejectedOrFailed", "request rejected or failed"},
    {"RequestRejectedCannotConnect",
     "request rejected because SOCKS server cannot connect to identd on the client"},
    {"RequestRejectedDifferentUserId",
     "request rejected because the client program and identd report different user-ids"},
    {"Other", "other result code {}"},
};
// Five rows: four named codes, then Other at index 4. The index is the kind, not the wire byte.
static_assert(std::size(kReplyTexts) == static_cast<std::size_t>(Socks4Reply::Kind::Other) + 1);

// In declaration order.
constexpr detail::VariantText kErrorTexts[] = {
    {"IoError", "{}"},
    {"AddressHostInvalidEncoding", "host must be UTF-8 encoding"},
    {"UnsupportedSocksVersion", "unsupported socks version {:#x}"},
    {"UnsupportedCommand", "unsupported command {:#x}"},
    {"Result", "{}"},
};
static_assert(std::size(kErrorTexts) == static_cast<std::size_t>(Socks4Error::Kind::Result) + 1);

// Only Other carries its code in the Display and Debug forms.
std::variant<std::monostate, std::uint8_t> reply_payload(const Socks4Reply& reply) {
  // Passing the code for a named kind too would turn its Debug form into
  // RequestRejectedOrFailed(91).
  if (reply.kind() == Socks4Reply::Kind::Other) return reply.to_byte();
  // Empty braces select the first alternative, so std::monostate has to stay in front.
  return {};
}

}  // namespace

std::string_view Socks4Reply::name(Kind kind) {
  return detail::text_of(kReplyTexts, kind).name;
}

// The temporary payload lives until render_display has returned its own string.
std::string Socks4Reply::display() const {
  return detail::render_display(detail::text_of(kReplyTexts, kind_).display, reply_payload(*this));
}

std::string Socks4Reply::debug() const {
  return detail::render_debug(name(kind_), reply_payload(*this));
}

std::string_view Socks4Error::name(Kind kind) {
  return detail::text_of(kErrorTexts, kind).name;
}

std::string Socks4Error::display() const {
  return detail::render_display(detail::text_of(kErrorTexts, kind_).display, payload_);
}

// For Result the payload's debug() is called, giving Result(RequestRejectedOrFailed) for byte
// 0x5b.
std::string Socks4Error::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

}  // namespace tarnix::core
