/*
 * Turns a decoding error into debug text. debug() finds the kind's name by its position in kNames
 * and, for kinds that carry a detail, adds it in parentheses.
 */
#include "tls/codec/invalid_message.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/debug_text.hpp"

namespace tarnix::tls {
namespace {

// In declaration order.
constexpr std::string_view kNames[] = {
    "CertificatePayloadTooLarge",
    "HandshakePayloadTooLarge",
    "InvalidCcs",
    "InvalidContentType",
    "InvalidCertificateStatusType",
    "InvalidCertRequest",
    "InvalidDhParams",
    "InvalidEmptyPayload",
    "InvalidKeyUpdate",
    "InvalidServerName",
    "MessageTooLarge",
    "MessageTooShort",
    "MissingData",
    "MissingKeyExchange",
    "NoSignatureSchemes",
    "TrailingData",
    "UnexpectedMessage",
    "UnknownProtocolVersion",
    "UnsupportedCompression",
    "UnsupportedCurveType",
    "UnsupportedKeyExchangeAlgorithm",
    "EmptyTicketValue",
    "IllegalEmptyList",
    "IllegalEmptyValue",
    "DuplicateExtension",
    "PreSharedKeyIsNotFinalExtension",
    "UnknownHelloRetryRequestExtension",
    "UnknownCertificateExtension",
};
// Only the count is compared, so two swapped names still compile. A new kind needs its name at the
// same position here, and a kind added at the very end must replace UnknownCertificateExtension in
// this check.
static_assert(std::size(kNames) ==
              static_cast<std::size_t>(InvalidMessage::Kind::UnknownCertificateExtension) + 1);

}  // namespace

std::string_view InvalidMessage::name(Kind kind) {
  // The kind is used directly as an index, so it must be a declared value.
  return kNames[static_cast<std::size_t>(kind)];
}

std::string InvalidMessage::debug() const {
  auto n = name(kind_);
  switch (kind_) {
    case Kind::MissingData:
    case Kind::TrailingData:
    case Kind::UnexpectedMessage:
    case Kind::IllegalEmptyList:
      return fmt::format("{}({})", n, base::debug_quote(text_));
    case Kind::DuplicateExtension:
      // A code_ of 43 gives DuplicateExtension(43).
      return fmt::format("{}({})", n, code_);
    case Kind::UnsupportedKeyExchangeAlgorithm:
      return fmt::format("{}({})", n, code_name(algorithm_));
    default:
      return std::string(n);
  }
}

}  // namespace tarnix::tls
