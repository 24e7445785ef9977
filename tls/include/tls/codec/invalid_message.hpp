// The one error of TLS message decoding. Four kinds carry a static text naming
// what was being read, one an extension code and one a key-exchange algorithm;
// the debug text is what "received corrupt message of type ..." shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tls/codec/codes.hpp"

namespace tarnix::tls {

class InvalidMessage {
 public:
  // The declaration order is the kind's number.
  enum class Kind : std::uint8_t {
    CertificatePayloadTooLarge,
    HandshakePayloadTooLarge,
    InvalidCcs,
    InvalidContentType,
    InvalidCertificateStatusType,
    InvalidCertRequest,
    InvalidDhParams,
    InvalidEmptyPayload,
    InvalidKeyUpdate,
    InvalidServerName,
    MessageTooLarge,
    MessageTooShort,
    MissingData,  // text: what ran out
    MissingKeyExchange,
    NoSignatureSchemes,
    TrailingData,       // text: what had bytes left over
    UnexpectedMessage,  // text: the message kind that may not appear
    UnknownProtocolVersion,
    UnsupportedCompression,
    UnsupportedCurveType,
    UnsupportedKeyExchangeAlgorithm,  // the algorithm
    EmptyTicketValue,
    IllegalEmptyList,  // text: the list's name
    IllegalEmptyValue,
    DuplicateExtension,  // the extension's wire code
    PreSharedKeyIsNotFinalExtension,
    UnknownHelloRetryRequestExtension,
    UnknownCertificateExtension,
  };

  // A kind without payload.
  constexpr InvalidMessage(Kind kind) : kind_(kind) {}

  // The texts are static: literals that outlive every error.
  static constexpr InvalidMessage missing_data(std::string_view what) {
    return {Kind::MissingData, what};
  }
  static constexpr InvalidMessage trailing_data(std::string_view what) {
    return {Kind::TrailingData, what};
  }
  static constexpr InvalidMessage unexpected_message(std::string_view what) {
    return {Kind::UnexpectedMessage, what};
  }
  static constexpr InvalidMessage illegal_empty_list(std::string_view what) {
    return {Kind::IllegalEmptyList, what};
  }
  static constexpr InvalidMessage duplicate_extension(std::uint16_t code) {
    InvalidMessage e(Kind::DuplicateExtension);
    e.code_ = code;
    return e;
  }
  static constexpr InvalidMessage duplicate_extension(ExtensionType type) {
    return duplicate_extension(to_code(type));
  }
  static constexpr InvalidMessage unsupported_key_exchange_algorithm(
      KeyExchangeAlgorithm algorithm) {
    InvalidMessage e(Kind::UnsupportedKeyExchangeAlgorithm);
    e.algorithm_ = algorithm;
    return e;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::string_view text() const { return text_; }
  constexpr std::uint16_t extension_code() const { return code_; }
  constexpr KeyExchangeAlgorithm algorithm() const { return algorithm_; }

  // MissingData("u24"), DuplicateExtension(43), UnsupportedKeyExchangeAlgorithm(ECDHE).
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend constexpr bool operator==(const InvalidMessage&, const InvalidMessage&) = default;

 private:
  constexpr InvalidMessage(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

  Kind kind_;
  std::string_view text_{};
  std::uint16_t code_ = 0;
  KeyExchangeAlgorithm algorithm_ = KeyExchangeAlgorithm::DHE;
};

}  // namespace tarnix::tls
