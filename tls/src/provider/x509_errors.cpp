// libcrypto's chain-validation verdicts as the certificate errors they mean.

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "x509_chain.hpp"

namespace tarnix::tls {
namespace {

using Kind = PeerCertificateError::Kind;

// A verdict with no certificate error of its own, carried as the library's
// error: a name for the debug form, libcrypto's sentence for display.
class CertificateLibraryError final : public ErrorObject {
 public:
  CertificateLibraryError(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string display() const override { return reason_; }
  std::string debug() const override { return name_; }

 private:
  std::string name_;
  std::string reason_;
};

// Reached from the default branch of peer_certificate_error, so a verdict that has a Kind of its
// own does not get here. The results are string literals and outlive the returned view; a name
// built at run time would not.
std::string_view library_error_name(int code) {
  switch (code) {
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return "NameConstraintViolation";
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return "PathLenConstraintViolated";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return "MaximumPathDepthExceeded";
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return "IssuerNotCa";
    case X509_V_ERR_INVALID_NON_CA:
      return "CaUsedAsEndEntity";
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return "InvalidExtension";
    case X509_V_ERR_PATH_LOOP:
      return "PathLoop";
    default:
      return "CertificateLibraryError";
  }
}

// The time as UNIX seconds; 0 for a time libcrypto cannot read (the chain
// would have been refused for a malformed time before that).
std::uint64_t unix_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  // ASN1_TIME_to_tm gives the fields in GMT, so they go through timegm; mktime would shift them by
  // the machine's time zone.
  const std::time_t seconds = timegm(&parts);
  // A time before 1970 becomes 0, because casting it would wrap: -1 would turn into 2^64 - 1.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Two purposes are recognised by their libcrypto NID. Any other is written out as dotted numbers
// and split into arcs, so an unfamiliar purpose can still be reported.
ExtendedKeyUsage usage_of(const ASN1_OBJECT* purpose) {
  switch (OBJ_obj2nid(purpose)) {
    case NID_server_auth:
      return ExtendedKeyUsage::server_auth();
    case NID_client_auth:
      return ExtendedKeyUsage::client_auth();
    default:
      break;
  }
  // The final argument 1 asks OBJ_obj2txt for the numeric form even when libcrypto knows a name,
  // since the loop below parses digits and dots.
  char text[128] = {};
  const int len = OBJ_obj2txt(text, sizeof text, purpose, 1);
  std::vector<std::uint64_t> arcs;
  const char* at = text;
  // OBJ_obj2txt returns the length the full text needs, which may exceed the buffer, or a negative
  // value on failure. The clamp keeps the end inside the text: 200 becomes 127, and -1 becomes 0,
  // which leaves no arcs.
  const char* end = text + std::max(0, std::min(len, static_cast<int>(sizeof text) - 1));
  while (at < end) {
    std::uint64_t arc = 0;
    auto [next, ec] = std::from_chars(at, end, arc);
    // An arc that is not a number or does not fit 64 bits ends the parse, and the arcs read so far
    // are kept.
    if (ec != std::errc()) break;
    arcs.push_back(arc);
    // from_chars stops at the dot, which is stepped over: "1.3.6" yields 1, then 3, then 6. Any
    // other stop jumps to the end and finishes the loop.
    at = next < end && *next == '.' ? next + 1 : end;
  }
  return ExtendedKeyUsage::other(std::move(arcs));
}

// The purposes the certificate allows, when it names any.
PeerCertificateError purpose_error(X509* cert) {
  auto* usages = cert == nullptr ? nullptr
                                 : static_cast<EXTENDED_KEY_USAGE*>(
                                       X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  // A null certificate, or one whose extended key usage cannot be obtained, gives the plain error
  // without a list of purposes.
  if (usages == nullptr) return Kind::InvalidPurpose;
  std::vector<ExtendedKeyUsage> presented;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i)
    presented.push_back(usage_of(sk_ASN1_OBJECT_value(usages, i)));
  // X509_get_ext_d2i returned a decoded copy that belongs to this function; usage_of has already
  // turned each entry into a value of its own.
  EXTENDED_KEY_USAGE_free(usages);
  return PeerCertificateError::invalid_purpose_context(ExtendedKeyUsage::server_auth(),
                                                       std::move(presented));
}

// Several verdicts share one Kind: a self-signed certificate that no anchor covers counts as an
// unknown issuer, just like a missing one. `cert` may be null, in which case the two validity
// errors report 0 as the certificate's time.
PeerCertificateError peer_certificate_error(int code, X509* cert, std::uint64_t now) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return PeerCertificateError::expired_context(
          now, unix_seconds(cert ? X509_get0_notAfter(cert) : nullptr));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return PeerCertificateError::not_valid_yet_context(
          now, unix_seconds(cert ? X509_get0_notBefore(cert) : nullptr));
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3:
      return Kind::BadEncoding;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return Kind::UnknownIssuer;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
      return Kind::BadSignature;
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return Kind::UnsupportedSignatureAlgorithm;
    case X509_V_ERR_INVALID_PURPOSE:
      return purpose_error(cert);
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return Kind::UnhandledCriticalExtension;
    case X509_V_ERR_CERT_REVOKED:
      return Kind::Revoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return Kind::UnknownRevocationStatus;
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return Kind::ExpiredRevocationList;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Kind::NotValidForName;
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return Kind::ApplicationVerificationFailure;
    default:
      break;
  }
  // A verdict without a Kind keeps both texts: the short name for the debug form and libcrypto's
  // sentence for display.
  return PeerCertificateError::other(make_other_error<CertificateLibraryError>(
      std::string(library_error_name(code)), X509_verify_cert_error_string(code)));
}

}  // namespace

TlsError certificate_error_from_x509(int code, X509* cert, std::uint64_t now) {
  return TlsError::invalid_certificate(peer_certificate_error(code, cert, now));
}

}  // namespace tarnix::tls
