// The server's handshake signatures (TLS 1.2 ServerKeyExchange, TLS 1.3
// CertificateVerify) checked against certificates and signatures that
// openssl made, the signed TLS 1.3 content, and the alerts for failed checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sig_test_keys.hpp"
#include "tls/provider/handshake_signatures.hpp"

namespace tarnix::tls {
namespace {

using test::OpensslKeys;
using test::pss_args;
using SS = SignatureScheme;
using CertKind = PeerCertificateError::Kind;

// Laid out like the TLS 1.3 server content: 64 spaces, 33 bytes of context, a zero byte and 32
// filler bytes in place of the transcript hash, 130 in total. The checks take the message as given
// and do not build this content themselves, so the same bytes serve the TLS 1.2 check as well.
const base::Bytes kSigned = [] {
  base::Bytes m(64, 0x20);
  for (char c : std::string_view("TLS 1.3, server CertificateVerify"))
    m.push_back(c);
  m.push_back(0);
  m.resize(m.size() + 32, 0xAB);
  return m;
}();

// What a check is expected to give: success, a peer-misbehaved error, or a
// certificate error of a kind.
struct Expect {
  // Success is the default state, with neither field set.
  static Expect ok() { return {}; }
  static Expect unadvertised() {
    Expect e;
    e.misbehaved = true;
    return e;
  }
  static Expect cert(CertKind kind) {
    Expect e;
    e.cert_kind = kind;
    return e;
  }
  bool misbehaved = false;
  std::optional<CertKind> cert_kind;
};

// Tests misbehaved before cert_kind, so an Expect should set at most one of them. An ASSERT that
// fails here leaves this helper but not the calling test, and run_cases goes on with its next
// check.
void expect_result(const std::expected<void, TlsError>& result, const Expect& expected) {
  if (!expected.misbehaved && !expected.cert_kind) {
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return;
  }
  ASSERT_FALSE(result);
  if (expected.misbehaved) {
    // Comparing the text pins the exact misbehaviour, so another peer-misbehaved error would fail
    // the row.
    EXPECT_EQ(result.error().display(),
              "peer misbehaved: SignedHandshakeWithUnadvertisedSigScheme");
    return;
  }
  // Must hold before the next line dereferences the certificate error. That line compares the kind
  // alone; the payload is looked at in ErrorOfTheLastAlgorithmTried.
  ASSERT_EQ(result.error().kind(), TlsError::Kind::InvalidCertificate);
  EXPECT_EQ(result.error().get_if<PeerCertificateError>()->kind(), *expected.cert_kind);
}

struct Case {
  const char* name;
  // Must be a name that OpensslKeys::key knows, otherwise its table lookup throws.
  const char* key;  // certificate and signing key
  // How openssl really signs. The value "ed25519" is no dgst option but makes OpensslKeys::sign
  // use pkeyutl.
  std::string dgst_args;
  // What the peer claims to have used. It may disagree with the key or with dgst_args, which is
  // how the mismatch rows are built.
  SignatureScheme scheme;
  Expect tls12;
  Expect tls13;
};

// Runs every row through both checks with the table.
void run_cases(const std::vector<Case>& cases, const WebPkiSupportedAlgorithms& table,
               bool corrupt = false) {
  // The shared instance caches keys by name, so the certificate and the signature of a row come
  // from the same key pair. Both are made anew for each row.
  auto& keys = OpensslKeys::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = keys.certificate(c.key);
    auto signature = keys.sign(c.key, c.dgst_args, kSigned);
    // Flips one bit in the middle byte and keeps the length; in a 64-byte Ed25519 signature that
    // is byte 32.
    if (corrupt) signature[signature.size() / 2] ^= 0x10;
    const DigitallySigned body{c.scheme, signature};
    {
      // The inner scope ends this trace before the TLS 1.3 check, so a failure names the row and
      // the right version.
      SCOPED_TRACE("TLS 1.2");
      expect_result(check_tls12_handshake_signature(kSigned, cert, body, table), c.tls12);
    }
    {
      SCOPED_TRACE("TLS 1.3");
      expect_result(check_tls13_handshake_signature(kSigned, cert, body, table), c.tls13);
    }
  }
}

const Expect kOk = Expect::ok();
const Expect kUnadvertised = Expect::unadvertised();
// No algorithm that was tried takes the certificate's type of key.
const Expect kWrongKey = Expect::cert(CertKind::UnsupportedSignatureAlgorithmForPublicKeyContext);
// An algorithm took the key but refused the signature. The 1024-bit RSA row ends here too: its key
// algorithm matches that of a longer RSA key, so the refusal comes at the signature step.
const Expect kBadSignature = Expect::cert(CertKind::BadSignature);

// The last two values of a row are the TLS 1.2 and TLS 1.3 results. Where both are kUnadvertised,
// the key and signature merely fill the row, because the scheme is judged before either is looked
// at.
TEST(HandshakeSignatures, DefaultTable) {
  run_cases(
      {
          {"P-256 ECDSA_NISTP256_SHA256", "p256", "-sha256", SS::ECDSA_NISTP256_SHA256, kOk, kOk},
          {"P-384 ECDSA_NISTP384_SHA384", "p384", "-sha384", SS::ECDSA_NISTP384_SHA384, kOk, kOk},
          // The scheme names P-384; TLS 1.2 falls through to the entry's
          // P-256 algorithm, TLS 1.3 tries only the first.
          {"P-256 key, ECDSA_NISTP384_SHA384", "p256", "-sha384", SS::ECDSA_NISTP384_SHA384, kOk,
           kWrongKey},
          {"P-384 key, ECDSA_NISTP256_SHA256", "p384", "-sha256", SS::ECDSA_NISTP256_SHA256, kOk,
           kWrongKey},
          {"Ed25519", "ed25519", "ed25519", SS::ED25519, kOk, kOk},
          {"RSA_PSS_SHA256", "rsa2048", pss_args("sha256"), SS::RSA_PSS_SHA256, kOk, kOk},
          {"RSA_PSS_SHA384", "rsa2048", pss_args("sha384"), SS::RSA_PSS_SHA384, kOk, kOk},
          {"RSA_PSS_SHA512", "rsa2048", pss_args("sha512"), SS::RSA_PSS_SHA512, kOk, kOk},
          // TLS 1.3 refuses PKCS#1 before it looks at the certificate.
          {"RSA_PKCS1_SHA256", "rsa2048", "-sha256", SS::RSA_PKCS1_SHA256, kOk, kUnadvertised},
          {"RSA_PKCS1_SHA512", "rsa2048", "-sha512", SS::RSA_PKCS1_SHA512, kOk, kUnadvertised},
          {"RSA_PKCS1_SHA1", "rsa2048", "-sha1", SS::RSA_PKCS1_SHA1, kUnadvertised, kUnadvertised},
          {"P-521 is not in this table", "p521", "-sha512", SS::ECDSA_NISTP521_SHA512,
           kUnadvertised, kUnadvertised},
          {"ED448 passes the TLS 1.3 byte test but is not mapped", "ed25519", "ed25519", SS::ED448,
           kUnadvertised, kUnadvertised},
          {"unknown scheme 0x0909", "ed25519", "ed25519", static_cast<SS>(0x0909), kUnadvertised,
           kUnadvertised},
          {"RSA key, ECDSA scheme", "rsa2048", "-sha256", SS::ECDSA_NISTP256_SHA256, kWrongKey,
           kWrongKey},
          {"P-256 key, RSA scheme", "p256", "-sha256", SS::RSA_PSS_SHA256, kWrongKey, kWrongKey},
          {"PKCS#1 signature under a PSS scheme", "rsa2048", "-sha256", SS::RSA_PSS_SHA256,
           kBadSignature, kBadSignature},
          // The P-384 algorithm does not take the key, the P-256 one finds
          // the SHA-256 signature wrong for SHA-384.
          {"P-256 SHA-256 signature under ECDSA_NISTP384_SHA384", "p256", "-sha256",
           SS::ECDSA_NISTP384_SHA384, kBadSignature, kWrongKey},
          {"1024-bit RSA", "rsa1024", pss_args("sha256"), SS::RSA_PSS_SHA256, kBadSignature,
           kBadSignature},
      },
      default_signature_verification_algorithms());
}

TEST(HandshakeSignatures, AwsLcTable) {
  run_cases(
      {
          {"P-521", "p521", "-sha512", SS::ECDSA_NISTP521_SHA512, kOk, kOk},
          {"P-256 key, ECDSA_NISTP521_SHA512", "p256", "-sha512", SS::ECDSA_NISTP521_SHA512, kOk,
           kWrongKey},
          {"P-521 key, ECDSA_NISTP256_SHA256", "p521", "-sha256", SS::ECDSA_NISTP256_SHA256, kOk,
           kWrongKey},
          {"RSA_PKCS1_SHA384", "rsa2048", "-sha384", SS::RSA_PKCS1_SHA384, kOk, kUnadvertised},
      },
      aws_lc_signature_verification_algorithms());
}

// The signatures are valid until run_cases flips a bit, so kBadSignature comes from that change.
// PKCS#1 stays kUnadvertised in TLS 1.3, since the scheme is refused before the signature is read.
TEST(HandshakeSignatures, AlteredSignaturesFail) {
  run_cases(
      {
          {"ECDSA", "p256", "-sha256", SS::ECDSA_NISTP256_SHA256, kBadSignature, kBadSignature},
          {"Ed25519", "ed25519", "ed25519", SS::ED25519, kBadSignature, kBadSignature},
          {"RSA-PSS", "rsa2048", pss_args("sha256"), SS::RSA_PSS_SHA256, kBadSignature,
           kBadSignature},
          {"RSA PKCS#1 (TLS 1.2 only)", "rsa2048", "-sha256", SS::RSA_PKCS1_SHA256, kBadSignature,
           kUnadvertised},
      },
      default_signature_verification_algorithms(), /*corrupt=*/true);
}

TEST(HandshakeSignatures, CertificateThatDoesNotParse) {
  const auto& table = default_signature_verification_algorithms();
  auto cert = OpensslKeys::instance().certificate("p256");
  // With the last byte gone, the outer DER length promises one byte more than there is.
  cert.resize(cert.size() - 1);
  // The signature is junk as well, so BadEncoding rather than BadSignature shows that the
  // certificate is parsed first.
  const DigitallySigned ecdsa{SS::ECDSA_NISTP256_SHA256, base::Bytes(70, 1)};
  expect_result(check_tls12_handshake_signature(kSigned, cert, ecdsa, table),
                Expect::cert(CertKind::BadEncoding));
  expect_result(check_tls13_handshake_signature(kSigned, cert, ecdsa, table),
                Expect::cert(CertKind::BadEncoding));
  // The scheme is judged first.
  const DigitallySigned pkcs1{SS::RSA_PKCS1_SHA256, base::Bytes(256, 1)};
  expect_result(check_tls13_handshake_signature(kSigned, cert, pkcs1, table), kUnadvertised);
  // The default table has no entry for this scheme, so TLS 1.2 also answers before it meets the
  // broken certificate.
  const DigitallySigned unmapped{SS::ECDSA_NISTP521_SHA512, base::Bytes(70, 1)};
  expect_result(check_tls12_handshake_signature(kSigned, cert, unmapped, table), kUnadvertised);
}

// A table whose one scheme lists two algorithms, neither of which takes an
// RSA key: the error names the last one tried. And an entry with no
// algorithms at all.
TEST(HandshakeSignatures, ErrorOfTheLastAlgorithmTried) {
  // The order decides the result: TLS 1.2 tries both and reports Ed25519, the last, while TLS 1.3
  // tries and reports the P-256 algorithm alone.
  static constexpr const SignatureVerificationAlgorithm* kTwo[] = {&ECDSA_P256_SHA384, &ED25519};
  // The second entry maps its scheme to an empty list, which is not the same as leaving the scheme
  // out.
  const SignatureSchemeMapping mapping[] = {{SS::ECDSA_NISTP384_SHA384, kTwo}, {SS::ED25519, {}}};
  const WebPkiSupportedAlgorithms table{kTwo, mapping};
  auto& keys = OpensslKeys::instance();
  const auto cert = keys.certificate("rsa2048");
  // A genuine RSA signature, yet it is never verified, because no listed algorithm takes the RSA
  // key.
  const DigitallySigned body{SS::ECDSA_NISTP384_SHA384, keys.sign("rsa2048", "-sha384", kSigned)};

  auto tls12 = check_tls12_handshake_signature(kSigned, cert, body, table);
  ASSERT_FALSE(tls12);
  const auto* cert_error = tls12.error().get_if<PeerCertificateError>();
  ASSERT_NE(cert_error, nullptr);
  const auto* context =
      std::get_if<UnsupportedSignatureAlgorithmForPublicKeyContext>(&cert_error->payload());
  ASSERT_NE(context, nullptr);
  // The payload pairs the signature id of the algorithm tried last with the key id found in the
  // certificate. The RSA-PSS constant serves for comparison because it expects the same public key
  // id that this plain RSA certificate carries.
  EXPECT_TRUE(std::ranges::equal(context->signature_algorithm_id, ED25519.signature_alg_id));
  EXPECT_TRUE(std::ranges::equal(context->public_key_algorithm_id,
                                 RSA_PSS_2048_8192_SHA256.public_key_alg_id));

  auto tls13 = check_tls13_handshake_signature(kSigned, cert, body, table);
  ASSERT_FALSE(tls13);
  const auto* first = std::get_if<UnsupportedSignatureAlgorithmForPublicKeyContext>(
      &tls13.error().get_if<PeerCertificateError>()->payload());
  ASSERT_NE(first, nullptr);
  // Same certificate, body and table as above, but the error now names the first algorithm.
  EXPECT_TRUE(
      std::ranges::equal(first->signature_algorithm_id, ECDSA_P256_SHA384.signature_alg_id));

  // The scheme is in the mapping, so it is not reported as unadvertised. With no algorithm to try
  // there is no id to name either, and both versions give the plain UnsupportedSignatureAlgorithm.
  const DigitallySigned empty_entry{SS::ED25519, base::Bytes(64, 1)};
  for (auto result : {check_tls12_handshake_signature(kSigned, cert, empty_entry, table),
                      check_tls13_handshake_signature(kSigned, cert, empty_entry, table)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "invalid peer certificate: UnsupportedSignatureAlgorithm");
  }
}

// The vectors are compared in order, so moving an entry in a mapping breaks this test. A scheme
// appears once however many algorithms its entry lists, as with ECDSA_NISTP256_SHA256. The second
// table differs from the first by P-521 in third place.
TEST(HandshakeSignatures, VerifiableSchemesFollowTheMapping) {
  EXPECT_EQ(verifiable_signature_schemes(default_signature_verification_algorithms()),
            (std::vector<SS>{SS::ECDSA_NISTP384_SHA384, SS::ECDSA_NISTP256_SHA256, SS::ED25519,
                             SS::RSA_PSS_SHA512, SS::RSA_PSS_SHA384, SS::RSA_PSS_SHA256,
                             SS::RSA_PKCS1_SHA512, SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256}));
  EXPECT_EQ(verifiable_signature_schemes(aws_lc_signature_verification_algorithms()),
            (std::vector<SS>{SS::ECDSA_NISTP384_SHA384, SS::ECDSA_NISTP256_SHA256,
                             SS::ECDSA_NISTP521_SHA512, SS::ED25519, SS::RSA_PSS_SHA512,
                             SS::RSA_PSS_SHA384, SS::RSA_PSS_SHA256, SS::RSA_PKCS1_SHA512,
                             SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256}));
}

TEST(HandshakeSignatures, Tls13CertificateVerifyContent) {
  // Two hash lengths show that the content grows with the transcript hash and is not padded to a
  // fixed size.
  for (auto algorithm : {HashAlgorithm::Sha256, HashAlgorithm::Sha384}) {
    HashContext hash(algorithm);
    hash.update(base::as_bytes("some handshake"));
    const auto transcript_hash = hash.current();
    // Both context strings are 33 bytes long, so the offsets below hold for server and client
    // alike.
    for (auto context : {kServerCertificateVerifyContext, kClientCertificateVerifyContext}) {
      SCOPED_TRACE(context);
      const auto content = tls13_certificate_verify_message(context, transcript_hash);
      const auto bytes = content.view();
      // 64 spaces + 33 context bytes + 1 zero byte = 98, then the hash: 98 + 32 = 130 for SHA-256
      // and 98 + 48 = 146 for SHA-384.
      ASSERT_EQ(bytes.size(), algorithm == HashAlgorithm::Sha256 ? 130u : 146u);
      EXPECT_TRUE(std::ranges::all_of(bytes.first(64), [](auto b) { return b == 0x20; }));
      EXPECT_EQ(base::as_text(bytes.subspan(64, 33)), context);
      EXPECT_EQ(bytes[97], 0x00);
      // Compares everything from byte 98 on, lengths included, so nothing may follow the hash.
      EXPECT_TRUE(std::ranges::equal(bytes.subspan(98), transcript_hash.view()));
    }
  }
}

// Certificate errors get an alert by kind, and the variants that carry context must give the same
// alert as the plain kind. A certificate that is not valid yet shares CertificateExpired with one
// that has expired. Of the errors that are not about a certificate, the two peer-misbehaved rows
// expect IllegalParameter and the others HandshakeFailure.
TEST(HandshakeSignatures, AlertForFailedChecks) {
  using A = AlertDescription;
  struct Case {
    TlsError error;
    A alert;
  };
  // Taking a PeerCertificateError lets a row pass either a bare kind, which converts, or the
  // result of one of the context factories.
  const auto cert = [](PeerCertificateError e) { return TlsError::invalid_certificate(e); };
  const Case cases[] = {
      {cert(CertKind::BadEncoding), A::BadCertificate},
      {cert(CertKind::UnhandledCriticalExtension), A::BadCertificate},
      {cert(CertKind::NotValidForName), A::BadCertificate},
      {cert(PeerCertificateError::not_valid_for_name_context("a.test", {})), A::BadCertificate},
      {cert(CertKind::Expired), A::CertificateExpired},
      {cert(PeerCertificateError::expired_context(500, 400)), A::CertificateExpired},
      {cert(CertKind::NotValidYet), A::CertificateExpired},
      {cert(PeerCertificateError::not_valid_yet_context(400, 500)), A::CertificateExpired},
      {cert(CertKind::Revoked), A::CertificateRevoked},
      {cert(CertKind::UnknownIssuer), A::UnknownCA},
      {cert(CertKind::UnknownRevocationStatus), A::UnknownCA},
      {cert(CertKind::ExpiredRevocationList), A::UnknownCA},
      {cert(PeerCertificateError::expired_revocation_list_context(5, 4)), A::UnknownCA},
      {cert(CertKind::BadSignature), A::DecryptError},
      {cert(CertKind::UnsupportedSignatureAlgorithm), A::DecryptError},
      {cert(PeerCertificateError::unsupported_signature_algorithm_context({})), A::DecryptError},
      {cert(PeerCertificateError::unsupported_signature_algorithm_for_public_key_context({})),
       A::DecryptError},
      {cert(CertKind::InvalidPurpose), A::UnsupportedCertificate},
      {cert(PeerCertificateError::invalid_purpose_context(ExtendedKeyUsage::server_auth(), {})),
       A::UnsupportedCertificate},
      {cert(CertKind::InvalidOcspResponse), A::BadCertificateStatusResponse},
      {cert(CertKind::ApplicationVerificationFailure), A::AccessDenied},
      {TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme),
       A::IllegalParameter},
      {TlsError::peer_misbehaved(PeerMisbehaved::SignedKxWithWrongAlgorithm), A::IllegalParameter},
      {TlsError::general("x"), A::HandshakeFailure},
      {TlsError::no_certificates_presented(), A::HandshakeFailure},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the error's debug text identifies a failing one.
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(cert_verify_error_alert(c.error), c.alert);
  }
}

}  // namespace
}  // namespace tarnix::tls
