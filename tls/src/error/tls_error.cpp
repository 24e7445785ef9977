/*
 * Renders a TlsError in two forms: a sentence for people and a debug text led by the kind's name.
 * A table indexed by the kind gives the name and the sentence's template, while std::visit chooses
 * the formatting from the payload's type. Kind and payload are read separately, so the two must
 * agree: a template with more placeholders than its payload has arguments makes fmt throw. Each
 * visit has a branch for no payload, one for the unexpected-message payloads with their lists of
 * types, and a last one that hands the payload to an overload set.
 */
#include "tls/error/tls_error.hpp"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>

#include "base/debug_text.hpp"

namespace tarnix::tls {
namespace {

// Both views refer to string literals, so name() can return one that stays valid after the error
// is gone.
struct KindText {
  std::string_view name;
  // {} takes the payload's text (below); the unexpected-message kinds take the
  // received type and then the expected ones.
  std::string_view display;
};

// In declaration order.
constexpr KindText kTexts[] = {
    {"InappropriateMessage", "received unexpected message: got {} when expecting {}"},
    {"InappropriateHandshakeMessage",
     "received unexpected handshake message: got {} when expecting {}"},
    {"InvalidEncryptedClientHello", "encrypted client hello failure: {}"},
    {"InvalidMessage", "received corrupt message of type {}"},
    {"NoCertificatesPresented", "peer sent no certificates"},
    {"UnsupportedNameType", "presented server name type wasn't supported"},
    {"DecryptError", "cannot decrypt peer's message"},
    {"EncryptError", "cannot encrypt message"},
    {"PeerIncompatible", "peer is incompatible: {}"},
    {"PeerMisbehaved", "peer misbehaved: {}"},
    {"AlertReceived", "received fatal alert: {}"},
    {"InvalidCertificate", "invalid peer certificate: {}"},
    {"InvalidCertRevocationList", "invalid certificate revocation list: {}"},
    {"General", "unexpected error: {}"},
    {"FailedToGetCurrentTime", "failed to get current time"},
    {"FailedToGetRandomBytes", "failed to get random bytes"},
    {"HandshakeNotComplete", "handshake not complete"},
    {"PeerSentOversizedRecord", "peer sent excess record size"},
    {"NoApplicationProtocol", "peer doesn't support any known protocol"},
    {"BadMaxFragmentSize", "the supplied max_fragment_size was too small or large"},
    {"InconsistentKeys", "keys may not be consistent: {}"},
    {"Other", "other error: {}"},
};
// Other has to stay the last kind for this count to work: 22 rows need it to have the value 21. A
// kind added without a row stops the build, but two rows in the wrong order still compile and swap
// their texts.
static_assert(std::size(kTexts) == static_cast<std::size_t>(TlsError::Kind::Other) + 1);

const KindText& text_of(TlsError::Kind kind) {
  // There is no range check, so the kind must be a declared enumerator. General, for example, has
  // to be 13 to reach its row.
  return kTexts[static_cast<std::size_t>(kind)];
}

template <class Code>
std::string joined(const std::vector<Code>& codes, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The separator goes in front of each element but the first, so codes A and B with " or " give
    // "A or B", one code gives just its text, and an empty list gives an empty string.
    if (i > 0) out += separator;
    out += debug_text(codes[i]);
  }
  return out;
}

// What a payload shows inside the display text: names for the reasons and
// codes, the debug form of a decoding or revocation-list error, the display
// text of a certificate error or a carried error.
struct DisplayText {
  std::string operator()(EchError e) const { return std::string(debug_name(e)); }
  std::string operator()(const InvalidMessage& e) const { return e.debug(); }
  std::string operator()(const PeerIncompatible& e) const { return e.debug(); }
  std::string operator()(PeerMisbehaved e) const { return std::string(debug_name(e)); }
  std::string operator()(AlertDescription e) const { return debug_text(e); }
  std::string operator()(const PeerCertificateError& e) const { return e.display(); }
  std::string operator()(const RevocationListError& e) const { return e.debug(); }
  // The text goes in as an argument and not as a template, so braces inside it are printed as they
  // are.
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(InconsistentKeys e) const { return std::string(debug_name(e)); }
  std::string operator()(const OtherError& e) const { return e.display(); }
};

// A payload's debug form, which goes in parentheses after the kind's name.
struct DebugText {
  // This set differs from DisplayText for three payloads: certificate errors and carried errors
  // use their debug form, and plain text is quoted.
  std::string operator()(EchError e) const { return std::string(debug_name(e)); }
  std::string operator()(const InvalidMessage& e) const { return e.debug(); }
  std::string operator()(const PeerIncompatible& e) const { return e.debug(); }
  std::string operator()(PeerMisbehaved e) const { return std::string(debug_name(e)); }
  std::string operator()(AlertDescription e) const { return debug_text(e); }
  std::string operator()(const PeerCertificateError& e) const { return e.debug(); }
  std::string operator()(const RevocationListError& e) const { return e.debug(); }
  std::string operator()(const std::string& text) const { return base::debug_quote(text); }
  std::string operator()(InconsistentKeys e) const { return std::string(debug_name(e)); }
  std::string operator()(const OtherError& e) const { return e.debug(); }
};

}  // namespace

std::string_view TlsError::name(Kind kind) {
  return text_of(kind).name;
}

std::string TlsError::display() const {
  // The template is known only at run time, so fmt can't check it against the arguments when
  // compiling; fmt::runtime states that.
  auto tmpl = fmt::runtime(text_of(kind_).display);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // Kinds without a payload return their text without a pass through fmt, so their rows must
        // not contain a placeholder.
        if constexpr (std::is_same_v<P, std::monostate>)
          return std::string(text_of(kind_).display);
        else if constexpr (std::is_same_v<P, UnexpectedContent> ||
                           std::is_same_v<P, UnexpectedHandshake>)
          return fmt::format(tmpl, debug_text(p.got_type), joined(p.expect_types, " or "));
        else
          return fmt::format(tmpl, DisplayText{}(p));
      },
      payload_);
}

std::string TlsError::debug() const {
  std::string_view n = name(kind_);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // Doubled braces print as single ones, so a mismatch reads like "InappropriateMessage {
        // expect_types: [A, B], got_type: C }". Other payloads give the name and the payload's
        // text in parentheses.
        if constexpr (std::is_same_v<P, std::monostate>)
          return std::string(n);
        else if constexpr (std::is_same_v<P, UnexpectedContent> ||
                           std::is_same_v<P, UnexpectedHandshake>)
          return fmt::format("{} {{ expect_types: [{}], got_type: {} }}", n,
                             joined(p.expect_types, ", "), debug_text(p.got_type));
        else
          return fmt::format("{}({})", n, DebugText{}(p));
      },
      payload_);
}

}  // namespace tarnix::tls
