/*
 * Renders SOCKS5 replies and errors from two tables and decides which reply a failure is answered
 * with. A SocksError of kind Reply wraps a Socks5Reply, whose own text is used when the error is
 * rendered and which socks5_error_reply passes on as it is. An error can also leave as an I/O
 * error that carries its rendered texts.
 */
#include "core/error/socks_error.hpp"

#include "error_text.hpp"

namespace tarnix::core {
namespace {

// In code order; OtherReply shows its code in decimal.
constexpr detail::VariantText kSocks5ReplyTexts[] = {
    {"Succeeded", "Succeeded"},
    {"GeneralFailure", "General failure"},
    {"ConnectionNotAllowed", "Connection not allowed"},
    {"NetworkUnreachable", "Network unreachable"},
    {"HostUnreachable", "Host unreachable"},
    {"ConnectionRefused", "Connection refused"},
    {"TtlExpired", "TTL expired"},
    {"CommandNotSupported", "Command not supported"},
    {"AddressTypeNotSupported", "Address type not supported"},
    {"OtherReply", "Other reply ({})"},
};
// Ten rows: codes 0 to 8 have names, and OtherReply takes index 9 whatever its byte is.
static_assert(std::size(kSocks5ReplyTexts) ==
              static_cast<std::size_t>(Socks5Reply::Kind::OtherReply) + 1);

// In declaration order.
constexpr detail::VariantText kSocks5ErrorTexts[] = {
    {"IoError", "{}"},
    {"AddressErr", "{}"},
    {"UnsupportedSocksVersion", "unsupported socks version {:#x}"},
    {"UnsupportedCommand", "unsupported command {:#x}"},
    {"UnsupportedPasswdAuthVersion", "unsupported username/password authentication version {:#x}"},
    {"PasswdAuthInvalidRequest", "username/password authentication invalid request"},
    {"NoAcceptableAuthMethod",
     "socks5 server did not accept any offered auth method (chose {:#x})"},
    {"PasswdAuthFailed", "socks5 username/password authentication rejected (status {:#x})"},
    {"Reply", "{}"},
};
// Counts rows only; their order against the enumeration has to be kept by hand.
static_assert(std::size(kSocks5ErrorTexts) ==
              static_cast<std::size_t>(SocksError::Kind::Reply) + 1);

// Only OtherReply carries its code in the Display and Debug forms.
std::variant<std::monostate, std::uint8_t> reply_payload(const Socks5Reply& reply) {
  // Without this test Host unreachable, code 4, would show as HostUnreachable(4) in Debug.
  if (reply.kind() == Socks5Reply::Kind::OtherReply) return reply.to_byte();
  return {};
}

}  // namespace

std::string_view Socks5Reply::name(Kind kind) {
  return detail::text_of(kSocks5ReplyTexts, kind).name;
}

std::string Socks5Reply::display() const {
  return detail::render_display(detail::text_of(kSocks5ReplyTexts, kind_).display,
                                reply_payload(*this));
}

std::string Socks5Reply::debug() const {
  return detail::render_debug(name(kind_), reply_payload(*this));
}

std::string_view SocksError::name(Kind kind) {
  return detail::text_of(kSocks5ErrorTexts, kind).name;
}

std::string SocksError::display() const {
  return detail::render_display(detail::text_of(kSocks5ErrorTexts, kind_).display, payload_);
}

std::string SocksError::debug() const {
  return detail::render_debug(name(kind_), payload_);
}

// The I/O kind is Other for each SocksError, even one that wraps an I/O error of a finer kind.
base::IoError SocksError::to_io_error() const {
  return base::IoError::boxed(base::IoKind::Other, display(), debug());
}

// Picks the reply from the error's kind first, then looks into the payload where the kind alone
// isn't enough.
Socks5Reply socks5_error_reply(const SocksError& error) {
  switch (error.kind()) {
    case SocksError::Kind::IoError:
      // std::get throws if the payload isn't the type the kind promises, so kind and payload must
      // agree. The I/O kind is compared, not the message.
      return std::get<base::IoError>(error.payload()).kind() == base::IoKind::ConnectionRefused
                 ? Socks5Reply::Kind::ConnectionRefused
                 : Socks5Reply::Kind::GeneralFailure;
    case SocksError::Kind::UnsupportedCommand:
      return Socks5Reply::Kind::CommandNotSupported;
    case SocksError::Kind::Reply:
      // Keeps the wrapped code, named or not: a reply of 0x99 goes on as 0x99.
      return std::get<Socks5Reply>(error.payload());
    // A bad version, address or authentication has no reply of its own here and becomes
    // GeneralFailure.
    default:
      return Socks5Reply::Kind::GeneralFailure;
  }
}

}  // namespace tarnix::core
