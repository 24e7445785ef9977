/*
 * Turns certificate and revocation list errors into text, in a debug form and, for certificate
 * errors, a readable one. The debug form is the kind's name from a table followed by the payload's
 * fields, which FieldsDebug renders for both error classes. The readable form has sentences for
 * some payloads and falls back to the debug form for the rest. The name tables are indexed by enum
 * value, so they must stay in step with the enums.
 */
#include "tls/error/certificate_error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/debug_text.hpp"
#include "error_text.hpp"

namespace tarnix::tls {
namespace {

// In declaration order.
constexpr std::string_view kCertificateNames[] = {
    "BadEncoding",
    "Expired",
    "ExpiredContext",
    "NotValidYet",
    "NotValidYetContext",
    "Revoked",
    "UnhandledCriticalExtension",
    "UnknownIssuer",
    "UnknownRevocationStatus",
    "ExpiredRevocationList",
    "ExpiredRevocationListContext",
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "NotValidForName",
    "NotValidForNameContext",
    "InvalidPurpose",
    "InvalidPurposeContext",
    "InvalidOcspResponse",
    "ApplicationVerificationFailure",
    "Other",
};
// Catches a missing or surplus name, but not two names in swapped places. Other has to stay the
// last kind, or this line must name the new last one.
static_assert(std::size(kCertificateNames) ==
              static_cast<std::size_t>(PeerCertificateError::Kind::Other) + 1);

// In declaration order.
constexpr std::string_view kRevocationListNames[] = {
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "InvalidCrlNumber",
    "InvalidRevokedCertSerialNumber",
    "IssuerInvalidForCrl",
    "Other",
    "ParseError",
    "UnsupportedCrlVersion",
    "UnsupportedCriticalExtension",
    "UnsupportedDeltaCrl",
    "UnsupportedIndirectCrl",
    "UnsupportedRevocationReason",
};
// The same check for the second table, tied to its own last kind.
static_assert(std::size(kRevocationListNames) ==
              static_cast<std::size_t>(RevocationListError::Kind::UnsupportedRevocationReason) + 1);

// How far apart two times are, never below zero.
std::uint64_t seconds_between(std::uint64_t earlier, std::uint64_t later) {
  // The values are unsigned, so a plain subtraction in the wrong order would wrap to a huge
  // number. 150 and 200 give 50, while 200 and 150 give 0.
  return later > earlier ? later - earlier : 0;
}

// "a", "a or b", "a, b or c".
std::string one_of(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes in front of each name but the first, and the last one gets " or ". With
    // three names, i = 1 adds ", " and i = 2 adds " or ". An empty list gives an empty string,
    // which display() handles before calling.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::string hex_list(const std::vector<base::Bytes>& items) {
  return detail::debug_list(items, [](const base::Bytes& b) { return detail::hex_text(b); });
}

// The fields in braces after the name, as the debug forms show a record.
struct FieldsDebug {
  // Kinds without data hold monostate, so their debug form is the bare name.
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(const PeerCertificateError::ExpiredContext& c) const {
    // Doubled braces stand for literal ones in a format string. A time of 200 and a not_after of
    // 150 give " { time: 200, not_after: 150 }", with the leading space separating it from the
    // name.
    return fmt::format(" {{ time: {}, not_after: {} }}", c.time, c.not_after);
  }
  std::string operator()(const PeerCertificateError::NotValidYetContext& c) const {
    return fmt::format(" {{ time: {}, not_before: {} }}", c.time, c.not_before);
  }
  std::string operator()(const PeerCertificateError::ExpiredRevocationListContext& c) const {
    return fmt::format(" {{ time: {}, next_update: {} }}", c.time, c.next_update);
  }
  std::string operator()(const UnsupportedSignatureAlgorithmContext& c) const {
    return fmt::format(" {{ signature_algorithm_id: {}, supported_algorithms: {} }}",
                       detail::hex_text(c.signature_algorithm_id),
                       hex_list(c.supported_algorithms));
  }
  std::string operator()(const UnsupportedSignatureAlgorithmForPublicKeyContext& c) const {
    return fmt::format(" {{ signature_algorithm_id: {}, public_key_algorithm_id: {} }}",
                       detail::hex_text(c.signature_algorithm_id),
                       detail::hex_text(c.public_key_algorithm_id));
  }
  std::string operator()(const PeerCertificateError::NotValidForNameContext& c) const {
    // Names are quoted here, unlike the list of presented names in display().
    return fmt::format(" {{ expected: {}, presented: {} }}", base::debug_quote(c.expected),
                       detail::debug_list(c.presented, [](const std::string& name) {
                         return base::debug_quote(name);
                       }));
  }
  std::string operator()(const PeerCertificateError::InvalidPurposeContext& c) const {
    return fmt::format(
        " {{ required: {}, presented: {} }}", c.required.debug(),
        detail::debug_list(c.presented, [](const ExtendedKeyUsage& u) { return u.debug(); }));
  }
  // A wrapped error is shown in parentheses directly after the name, with no space, unlike the
  // records above.
  std::string operator()(const OtherError& e) const { return "(" + e.debug() + ")"; }
};

}  // namespace

std::string ExtendedKeyUsage::display() const {
  switch (kind_) {
    case Kind::ClientAuth:
      return "client authentication";
    case Kind::ServerAuth:
      return "server authentication";
    case Kind::Other:
      break;
  }
  // Other has no fixed wording, so its numbers are joined with commas: arcs 1, 3 and 6 read "1, 3,
  // 6" here and "Other([1, 3, 6])" in debug().
  return fmt::format("{}", fmt::join(arcs_, ", "));
}

std::string ExtendedKeyUsage::debug() const {
  switch (kind_) {
    case Kind::ClientAuth:
      return "ClientAuth";
    case Kind::ServerAuth:
      return "ServerAuth";
    case Kind::Other:
      break;
  }
  return fmt::format("Other([{}])", fmt::join(arcs_, ", "));
}

std::string_view PeerCertificateError::name(Kind kind) {
  // There is no range check, so kind must be one of the declared values.
  return kCertificateNames[static_cast<std::size_t>(kind)];
}

std::string PeerCertificateError::debug() const {
  return std::string(name(kind_)) + std::visit(FieldsDebug{}, payload_);
}

std::string PeerCertificateError::display() const {
  // The sentence is picked by the type of the payload and not by kind_, so the kinds without
  // context never reach these branches. A time of 200 with a not_after of 150 ends in "(50 seconds
  // ago)".
  if (const auto* c = std::get_if<ExpiredContext>(&payload_)) {
    return fmt::format(
        "certificate expired: verification time {} (UNIX), but certificate is not valid after {} "
        "({} seconds ago)",
        c->time, c->not_after, seconds_between(c->not_after, c->time));
  }
  if (const auto* c = std::get_if<NotValidYetContext>(&payload_)) {
    // The arguments of seconds_between are swapped compared with the expired cases, as here the
    // verification time is the earlier one.
    return fmt::format(
        "certificate not valid yet: verification time {} (UNIX), but certificate is not valid "
        "before {} ({} seconds in future)",
        c->time, c->not_before, seconds_between(c->time, c->not_before));
  }
  if (const auto* c = std::get_if<ExpiredRevocationListContext>(&payload_)) {
    return fmt::format(
        "certificate revocation list expired: verification time {} (UNIX), but CRL is not valid "
        "after {} ({} seconds ago)",
        c->time, c->next_update, seconds_between(c->next_update, c->time));
  }
  if (const auto* c = std::get_if<NotValidForNameContext>(&payload_)) {
    std::string out = fmt::format("certificate not valid for name {}; certificate ",
                                  base::debug_quote(c->expected));
    // An empty list needs its own sentence, since one_of would return nothing and leave the text
    // unfinished.
    if (c->presented.empty())
      return out + "is not valid for any names (according to its subjectAltName extension)";
    return out + "is only valid for " + one_of(c->presented);
  }
  if (const auto* c = std::get_if<InvalidPurposeContext>(&payload_)) {
    std::string out =
        "certificate does not allow extended key usage for " + c->required.display() + ", allows ";
    // Uses commas throughout, without the "or" of one_of. If no usage is presented, the text ends
    // after "allows ".
    for (std::size_t i = 0; i < c->presented.size(); ++i) {
      if (i > 0) out += ", ";
      out += c->presented[i].display();
    }
    return out;
  }
  // Payloads without a sentence above, such as the signature algorithm contexts, are shown in
  // their debug form.
  return debug();
}

std::string_view RevocationListError::name(Kind kind) {
  return kRevocationListNames[static_cast<std::size_t>(kind)];
}

std::string RevocationListError::debug() const {
  // FieldsDebug serves this payload as well, so a new alternative in either variant needs an
  // overload there or the visit does not compile.
  return std::string(name(kind_)) +
         std::visit([](const auto& p) { return FieldsDebug{}(p); }, payload_);
}

}  // namespace tarnix::tls
