// The one error of the TLS client. Whatever fails (message decoding, the
// record layer, a handshake state, the certificate checks) ends as a TlsError,
// and its display text is what the layers above report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tls/codec/codes.hpp"
#include "tls/codec/invalid_message.hpp"
#include "tls/error/certificate_error.hpp"
#include "tls/error/other_error.hpp"
#include "tls/error/reasons.hpp"

namespace tarnix::tls {

class TlsError {
 public:
  // The declaration order is fixed.
  enum class Kind : std::uint8_t {
    InappropriateMessage,
    InappropriateHandshakeMessage,
    InvalidEncryptedClientHello,
    InvalidMessage,
    NoCertificatesPresented,
    UnsupportedNameType,
    DecryptError,
    EncryptError,
    PeerIncompatible,
    PeerMisbehaved,
    AlertReceived,
    InvalidCertificate,
    InvalidCertRevocationList,
    General,
    FailedToGetCurrentTime,
    FailedToGetRandomBytes,
    HandshakeNotComplete,
    PeerSentOversizedRecord,
    NoApplicationProtocol,
    BadMaxFragmentSize,
    InconsistentKeys,
    Other,
  };

  // A message of a content type the state did not expect.
  struct UnexpectedContent {
    std::vector<ContentType> expect_types;
    ContentType got_type;
    friend bool operator==(const UnexpectedContent&, const UnexpectedContent&) = default;
  };
  // A handshake message of a type the state did not expect.
  struct UnexpectedHandshake {
    std::vector<HandshakeType> expect_types;
    HandshakeType got_type;
    friend bool operator==(const UnexpectedHandshake&, const UnexpectedHandshake&) = default;
  };

  using Payload = std::variant<std::monostate, UnexpectedContent, UnexpectedHandshake, EchError,
                               tls::InvalidMessage, tls::PeerIncompatible, tls::PeerMisbehaved,
                               AlertDescription, PeerCertificateError, RevocationListError,
                               std::string, tls::InconsistentKeys, OtherError>;

  static TlsError inappropriate_message(std::vector<ContentType> expect_types,
                                        ContentType got_type) {
    return {Kind::InappropriateMessage, UnexpectedContent{std::move(expect_types), got_type}};
  }
  static TlsError inappropriate_handshake_message(std::vector<HandshakeType> expect_types,
                                                  HandshakeType got_type) {
    return {Kind::InappropriateHandshakeMessage,
            UnexpectedHandshake{std::move(expect_types), got_type}};
  }
  static TlsError invalid_encrypted_client_hello(EchError error) {
    return {Kind::InvalidEncryptedClientHello, error};
  }
  static TlsError invalid_message(tls::InvalidMessage error) {
    return {Kind::InvalidMessage, error};
  }
  static TlsError no_certificates_presented() { return Kind::NoCertificatesPresented; }
  static TlsError unsupported_name_type() { return Kind::UnsupportedNameType; }
  static TlsError decrypt_error() { return Kind::DecryptError; }
  static TlsError encrypt_error() { return Kind::EncryptError; }
  static TlsError peer_incompatible(tls::PeerIncompatible reason) {
    return {Kind::PeerIncompatible, std::move(reason)};
  }
  static TlsError peer_misbehaved(tls::PeerMisbehaved reason) {
    return {Kind::PeerMisbehaved, reason};
  }
  static TlsError alert_received(AlertDescription alert) { return {Kind::AlertReceived, alert}; }
  static TlsError invalid_certificate(PeerCertificateError error) {
    return {Kind::InvalidCertificate, std::move(error)};
  }
  static TlsError invalid_cert_revocation_list(RevocationListError error) {
    return {Kind::InvalidCertRevocationList, std::move(error)};
  }
  static TlsError general(std::string text) {
    return {Kind::General, Payload(std::in_place_type<std::string>, std::move(text))};
  }
  static TlsError failed_to_get_current_time() { return Kind::FailedToGetCurrentTime; }
  static TlsError failed_to_get_random_bytes() { return Kind::FailedToGetRandomBytes; }
  static TlsError handshake_not_complete() { return Kind::HandshakeNotComplete; }
  static TlsError peer_sent_oversized_record() { return Kind::PeerSentOversizedRecord; }
  static TlsError no_application_protocol() { return Kind::NoApplicationProtocol; }
  static TlsError bad_max_fragment_size() { return Kind::BadMaxFragmentSize; }
  static TlsError inconsistent_keys(tls::InconsistentKeys reason) {
    return {Kind::InconsistentKeys, reason};
  }
  static TlsError other(OtherError error) { return {Kind::Other, std::move(error)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The payload when it is a T, else null: error.get_if<PeerMisbehaved>().
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  // "received unexpected handshake message: got ServerHelloDone when expecting Certificate".
  std::string display() const;
  // InappropriateMessage { expect_types: [Handshake], got_type: Alert }, InvalidMessage(
  // MissingData("u24")), General("text"), DecryptError.
  std::string debug() const;
  static std::string_view name(Kind kind);

  // Other payloads are equal when they share one object.
  friend bool operator==(const TlsError&, const TlsError&) = default;

 private:
  TlsError(Kind kind) : kind_(kind) {}
  TlsError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// A copy that owns its own lists, texts and bytes, and shares an Other error's object.
inline TlsError clone_tls_error(const TlsError& error) {
  return error;
}

}  // namespace tarnix::tls
