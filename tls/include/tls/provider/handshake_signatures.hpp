// The server's proof that it holds its certificate's key: the signature over
// the TLS 1.2 ServerKeyExchange parameters or over the TLS 1.3 transcript in
// CertificateVerify, checked with a provider's verification table. Also the
// content a TLS 1.3 CertificateVerify signs, and the alert a failed
// certificate or signature check is answered with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/transcript.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/provider/signature_verification.hpp"

namespace tarnix::tls {

class TlsCommonState;

// Every algorithm of the scheme's entry is tried in order: one that does not
// take the certificate's key passes to the next, any other failure is final.
std::expected<void, TlsError> check_tls12_handshake_signature(
    base::ByteSpan message, base::ByteSpan end_entity_der, const DigitallySigned& signed_content,
    const WebPkiSupportedAlgorithms& table);

// Only schemes usable in TLS 1.3 (no RSA PKCS#1, no SHA-1), and only the
// entry's first algorithm.
std::expected<void, TlsError> check_tls13_handshake_signature(
    base::ByteSpan message, base::ByteSpan end_entity_der, const DigitallySigned& signed_content,
    const WebPkiSupportedAlgorithms& table);

// The mapping's schemes in the table's order.
std::vector<SignatureScheme> verifiable_signature_schemes(const WebPkiSupportedAlgorithms& table);

// Both contexts are 33 bytes.
inline constexpr std::string_view kServerCertificateVerifyContext =
    "TLS 1.3, server CertificateVerify";
inline constexpr std::string_view kClientCertificateVerifyContext =
    "TLS 1.3, client CertificateVerify";

// What a TLS 1.3 CertificateVerify signs: 64 spaces, the context, a zero
// byte and the transcript hash; 130 bytes with SHA-256, 146 with SHA-384.
class CertificateVerifyContent {
 public:
  static constexpr std::size_t kCapacity = 64 + 34 + 64;

  base::ByteSpan view() const { return {bytes_.data(), len_}; }

 private:
  friend CertificateVerifyContent tls13_certificate_verify_message(std::string_view,
                                                                   const HashOutput&);
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t len_ = 0;
};

// A context longer than 34 bytes is a caller's fault.
CertificateVerifyContent tls13_certificate_verify_message(std::string_view context,
                                                          const HashOutput& transcript_hash);

// The fatal alert that answers a failed certificate or handshake-signature check.
AlertDescription cert_verify_error_alert(const TlsError& error);
// Sends that alert and hands the error back.
TlsError send_cert_verify_error_alert(TlsCommonState& common, TlsError error);

}  // namespace tarnix::tls
