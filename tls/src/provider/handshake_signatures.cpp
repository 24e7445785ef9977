/*
 * Checks the peer's handshake signatures, builds the content that a TLS 1.3 CertificateVerify
 * signs, and turns verification errors into alerts. Both checks first settle whether the scheme is
 * acceptable, then take the public key from the end-entity certificate and verify the message.
 * They differ in how a scheme selects its algorithm. A failure comes back as a TlsError, which
 * send_cert_verify_error_alert() can map to a fatal alert.
 */
#include "tls/provider/handshake_signatures.hpp"

#include <algorithm>
#include <utility>

#include "tls/fault.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {
namespace {

TlsError unadvertised_scheme() {
  return TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme);
}

// TLS 1.3 signs with SHA-256 or better and never with RSA PKCS#1: the hash
// byte is at least 4 and the signature byte at least 3.
bool usable_in_tls13(SignatureScheme scheme) {
  // The high byte is the hash and the low byte the signature: 0x0403 (ECDSA P-256 with SHA-256)
  // passes, 0x0401 (RSA PKCS#1 with SHA-256) fails on the low byte and 0x0203 (ECDSA with SHA-1)
  // on the high one. RSA-PSS with SHA-256, 0x0804, passes too.
  const auto code = to_code(scheme);
  return (code >> 8) >= 4 && (code & 0xFF) >= 3;
}

}  // namespace

std::expected<void, TlsError> check_tls12_handshake_signature(
    base::ByteSpan message, base::ByteSpan end_entity_der, const DigitallySigned& signed_content,
    const WebPkiSupportedAlgorithms& table) {
  if (!table.find(signed_content.scheme)) return std::unexpected(unadvertised_scheme());
  auto spki = subject_public_key_info_of_der(end_entity_der);
  if (!spki) return std::unexpected(to_tls_error(spki.error()));
  // The whole table goes along because a TLS 1.2 ECDSA scheme names a hash but does not fix the
  // curve, so one scheme can stand for several algorithms.
  return verify_scheme_signature(table, signed_content.scheme, *spki, message,
                                 signed_content.signature);
}

std::expected<void, TlsError> check_tls13_handshake_signature(
    base::ByteSpan message, base::ByteSpan end_entity_der, const DigitallySigned& signed_content,
    const WebPkiSupportedAlgorithms& table) {
  // Tested apart from the table, which may also list schemes that are fit for TLS 1.2 only.
  if (!usable_in_tls13(signed_content.scheme)) return std::unexpected(unadvertised_scheme());
  const auto* entry = table.find(signed_content.scheme);
  if (!entry) return std::unexpected(unadvertised_scheme());
  auto spki = subject_public_key_info_of_der(end_entity_der);
  if (!spki) return std::unexpected(to_tls_error(spki.error()));
  // Calling front() on an empty list would be undefined, so a scheme listed without algorithms is
  // reported as unsupported.
  if (entry->algorithms.empty()) {
    return std::unexpected(
        TlsError::invalid_certificate(PeerCertificateError::Kind::UnsupportedSignatureAlgorithm));
  }
  // Only the first algorithm is tried, since a TLS 1.3 ECDSA scheme fixes its curve; the order
  // within a table entry therefore matters.
  auto result =
      verify_with_algorithm(*entry->algorithms.front(), *spki, message, signed_content.signature);
  if (!result) return std::unexpected(to_tls_error(result.error()));
  return {};
}

std::vector<SignatureScheme> verifiable_signature_schemes(const WebPkiSupportedAlgorithms& table) {
  std::vector<SignatureScheme> schemes;
  schemes.reserve(table.mapping.size());
  for (const auto& entry : table.mapping)
    schemes.push_back(entry.scheme);
  return schemes;
}

CertificateVerifyContent tls13_certificate_verify_message(std::string_view context,
                                                          const HashOutput& transcript_hash) {
  // The copies below do not check bounds, so an overlong context has to be stopped before them.
  if (context.size() > 34) internal_fault("CertificateVerify context longer than 34 bytes");
  CertificateVerifyContent content;
  auto out = content.bytes_.begin();
  out = std::fill_n(out, 64, std::uint8_t{0x20});
  out = std::ranges::copy(context, out).out;
  *out++ = 0x00;
  out = std::ranges::copy(transcript_hash.view(), out).out;
  // With a 33-byte context and a SHA-256 transcript this is 64 + 33 + 1 + 32 = 130.
  content.len_ = static_cast<std::size_t>(out - content.bytes_.begin());
  return content;
}

AlertDescription cert_verify_error_alert(const TlsError& error) {
  using A = AlertDescription;
  using C = PeerCertificateError::Kind;
  if (error.kind() == TlsError::Kind::PeerMisbehaved) return A::IllegalParameter;
  const auto* cert = error.get_if<PeerCertificateError>();
  // Anything else that is not a certificate error gets the general handshake failure.
  if (error.kind() != TlsError::Kind::InvalidCertificate || !cert) return A::HandshakeFailure;
  switch (cert->kind()) {
    case C::BadEncoding:
    case C::UnhandledCriticalExtension:
    case C::NotValidForName:
    case C::NotValidForNameContext:
      return A::BadCertificate;
    case C::Expired:
    case C::ExpiredContext:
    case C::NotValidYet:
    case C::NotValidYetContext:
      return A::CertificateExpired;
    case C::Revoked:
      return A::CertificateRevoked;
    case C::UnknownIssuer:
    case C::UnknownRevocationStatus:
    case C::ExpiredRevocationList:
    case C::ExpiredRevocationListContext:
      return A::UnknownCA;
    case C::BadSignature:
    case C::UnsupportedSignatureAlgorithm:
    case C::UnsupportedSignatureAlgorithmContext:
    case C::UnsupportedSignatureAlgorithmForPublicKeyContext:
      return A::DecryptError;
    case C::InvalidPurpose:
    case C::InvalidPurposeContext:
      return A::UnsupportedCertificate;
    case C::InvalidOcspResponse:
      return A::BadCertificateStatusResponse;
    case C::ApplicationVerificationFailure:
      return A::AccessDenied;
    case C::Other:
      return A::CertificateUnknown;
  }
  // Reached only by a value matching none of the cases.
  return A::CertificateUnknown;
}

TlsError send_cert_verify_error_alert(TlsCommonState& common, TlsError error) {
  // Chosen in its own statement because the next one moves error away.
  const auto alert = cert_verify_error_alert(error);
  return send_fatal_alert(common, alert, std::move(error));
}

}  // namespace tarnix::tls
