// Why a peer certificate or a certificate revocation list was refused. Most
// reasons are a bare name; the context forms carry what the check saw so that
// the text can say what was wrong. Times are UNIX seconds, algorithm
// identifiers their DER bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "tls/error/other_error.hpp"

namespace tarnix::tls {

// A purpose a certificate may be used for.
class ExtendedKeyUsage {
 public:
  enum class Kind : std::uint8_t { ClientAuth, ServerAuth, Other };

  static ExtendedKeyUsage client_auth() { return ExtendedKeyUsage(Kind::ClientAuth, {}); }
  static ExtendedKeyUsage server_auth() { return ExtendedKeyUsage(Kind::ServerAuth, {}); }
  // Another purpose, by its object identifier's arcs.
  static ExtendedKeyUsage other(std::vector<std::uint64_t> arcs) {
    return ExtendedKeyUsage(Kind::Other, std::move(arcs));
  }

  Kind kind() const { return kind_; }
  const std::vector<std::uint64_t>& arcs() const { return arcs_; }

  // "client authentication", "server authentication", or the arcs "1, 3, 6, 1".
  std::string display() const;
  // ClientAuth, ServerAuth, Other([1, 3, 6, 1]).
  std::string debug() const;

  friend bool operator==(const ExtendedKeyUsage&, const ExtendedKeyUsage&) = default;

 private:
  ExtendedKeyUsage(Kind kind, std::vector<std::uint64_t> arcs)
      : kind_(kind), arcs_(std::move(arcs)) {}

  Kind kind_;
  std::vector<std::uint64_t> arcs_;
};

// A signature algorithm we do not support, and the ones we do.
struct UnsupportedSignatureAlgorithmContext {
  base::Bytes signature_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
  friend bool operator==(const UnsupportedSignatureAlgorithmContext&,
                         const UnsupportedSignatureAlgorithmContext&) = default;
};

// A signature algorithm that does not fit the signer's public key.
struct UnsupportedSignatureAlgorithmForPublicKeyContext {
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;
  friend bool operator==(const UnsupportedSignatureAlgorithmForPublicKeyContext&,
                         const UnsupportedSignatureAlgorithmForPublicKeyContext&) = default;
};

class PeerCertificateError {
 public:
  // The declaration order is fixed.
  enum class Kind : std::uint8_t {
    BadEncoding,
    Expired,
    ExpiredContext,
    NotValidYet,
    NotValidYetContext,
    Revoked,
    UnhandledCriticalExtension,
    UnknownIssuer,
    UnknownRevocationStatus,
    ExpiredRevocationList,
    ExpiredRevocationListContext,
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    NotValidForName,
    NotValidForNameContext,
    InvalidPurpose,
    InvalidPurposeContext,
    InvalidOcspResponse,
    ApplicationVerificationFailure,
    Other,
  };

  struct ExpiredContext {
    std::uint64_t time;
    std::uint64_t not_after;
    friend bool operator==(const ExpiredContext&, const ExpiredContext&) = default;
  };
  struct NotValidYetContext {
    std::uint64_t time;
    std::uint64_t not_before;
    friend bool operator==(const NotValidYetContext&, const NotValidYetContext&) = default;
  };
  struct ExpiredRevocationListContext {
    std::uint64_t time;
    std::uint64_t next_update;
    friend bool operator==(const ExpiredRevocationListContext&,
                           const ExpiredRevocationListContext&) = default;
  };
  struct NotValidForNameContext {
    std::string expected;  // the server name: a DNS name as given, an IP address as text
    std::vector<std::string> presented;  // the certificate's names, in its order
    friend bool operator==(const NotValidForNameContext&, const NotValidForNameContext&) = default;
  };
  struct InvalidPurposeContext {
    ExtendedKeyUsage required;
    std::vector<ExtendedKeyUsage> presented;
    friend bool operator==(const InvalidPurposeContext&, const InvalidPurposeContext&) = default;
  };

  using Payload = std::variant<std::monostate, ExpiredContext, NotValidYetContext,
                               ExpiredRevocationListContext, UnsupportedSignatureAlgorithmContext,
                               UnsupportedSignatureAlgorithmForPublicKeyContext,
                               NotValidForNameContext, InvalidPurposeContext, OtherError>;

  // A kind that carries nothing.
  PeerCertificateError(Kind kind) : kind_(kind) {}

  static PeerCertificateError expired_context(std::uint64_t time, std::uint64_t not_after) {
    return {Kind::ExpiredContext, ExpiredContext{time, not_after}};
  }
  static PeerCertificateError not_valid_yet_context(std::uint64_t time, std::uint64_t not_before) {
    return {Kind::NotValidYetContext, NotValidYetContext{time, not_before}};
  }
  static PeerCertificateError expired_revocation_list_context(std::uint64_t time,
                                                              std::uint64_t next_update) {
    return {Kind::ExpiredRevocationListContext, ExpiredRevocationListContext{time, next_update}};
  }
  static PeerCertificateError unsupported_signature_algorithm_context(
      UnsupportedSignatureAlgorithmContext context) {
    return {Kind::UnsupportedSignatureAlgorithmContext, std::move(context)};
  }
  static PeerCertificateError unsupported_signature_algorithm_for_public_key_context(
      UnsupportedSignatureAlgorithmForPublicKeyContext context) {
    return {Kind::UnsupportedSignatureAlgorithmForPublicKeyContext, std::move(context)};
  }
  static PeerCertificateError not_valid_for_name_context(std::string expected,
                                                         std::vector<std::string> presented) {
    return {Kind::NotValidForNameContext,
            NotValidForNameContext{std::move(expected), std::move(presented)}};
  }
  static PeerCertificateError invalid_purpose_context(ExtendedKeyUsage required,
                                                      std::vector<ExtendedKeyUsage> presented) {
    return {Kind::InvalidPurposeContext,
            InvalidPurposeContext{std::move(required), std::move(presented)}};
  }
  static PeerCertificateError other(OtherError error) { return {Kind::Other, std::move(error)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // A sentence for the context forms, the debug form for the rest.
  std::string display() const;
  // The name; a context form adds its fields: ExpiredContext { time: 500, not_after: 400 }.
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const PeerCertificateError&, const PeerCertificateError&) = default;

 private:
  PeerCertificateError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

class RevocationListError {
 public:
  // The declaration order is fixed.
  enum class Kind : std::uint8_t {
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    InvalidCrlNumber,
    InvalidRevokedCertSerialNumber,
    IssuerInvalidForCrl,
    Other,
    ParseError,
    UnsupportedCrlVersion,
    UnsupportedCriticalExtension,
    UnsupportedDeltaCrl,
    UnsupportedIndirectCrl,
    UnsupportedRevocationReason,
  };

  using Payload = std::variant<std::monostate, UnsupportedSignatureAlgorithmContext,
                               UnsupportedSignatureAlgorithmForPublicKeyContext, OtherError>;

  // A kind that carries nothing.
  RevocationListError(Kind kind) : kind_(kind) {}

  static RevocationListError unsupported_signature_algorithm_context(
      UnsupportedSignatureAlgorithmContext context) {
    return {Kind::UnsupportedSignatureAlgorithmContext, std::move(context)};
  }
  static RevocationListError unsupported_signature_algorithm_for_public_key_context(
      UnsupportedSignatureAlgorithmForPublicKeyContext context) {
    return {Kind::UnsupportedSignatureAlgorithmForPublicKeyContext, std::move(context)};
  }
  static RevocationListError other(OtherError error) { return {Kind::Other, std::move(error)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  // The name, with the fields of a context form or the carried error.
  std::string debug() const;
  static std::string_view name(Kind kind);

  friend bool operator==(const RevocationListError&, const RevocationListError&) = default;

 private:
  RevocationListError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tarnix::tls
