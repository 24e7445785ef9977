// Verification algorithms against signatures, keys and certificates that
// openssl made, and the two providers' tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sig_test_keys.hpp"
#include "tls/provider/der.hpp"
#include "tls/provider/signature_verification.hpp"

namespace tarnix::tls {
namespace {

using test::OpensslKeys;
using test::pss_args;
using Kind = SignatureCheckError::Kind;

// The factor 7 is odd, so the bytes run through all 256 values before they repeat at index 256
// (index 37 holds 259 mod 256 = 3). At 300 bytes the message also spans several blocks of each
// hash used here: SHA-512 takes 128 bytes a block, so there are two full blocks and 44 bytes over.
const base::Bytes kMessage = [] {
  base::Bytes m;
  for (int i = 0; i < 300; ++i)
    m.push_back(static_cast<std::uint8_t>(i * 7));
  return m;
}();

// One pairing of a key and a digest with the algorithm that must accept the result. The strings
// are borrowed pointers, so a row must not outlive the expression that built a temporary string
// for it.
struct FamilyCase {
  const char* key;
  const char* dgst_args;  // how openssl signs
  const SignatureVerificationAlgorithm* algorithm;
};

// For each row: openssl's signature verifies, and any changed byte breaks it.
void check_family(const std::vector<FamilyCase>& cases) {
  // The keys come from one shared instance, so both the signature and the public key of a row
  // belong to the same key pair under the name in c.key.
  auto& keys = OpensslKeys::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm->name) + " with " + c.key);
    const auto spki = keys.spki(c.key);
    auto signature = keys.sign(c.key, c.dgst_args, kMessage);
    EXPECT_TRUE(verify_with_algorithm(*c.algorithm, spki, kMessage, signature));

    auto broken = signature;
    // The middle byte is in the signature's values rather than its start: byte 128 of a 256-byte
    // RSA signature, or byte 32 of Ed25519's 64, where the second half begins. Whichever part is
    // hit, the expected kind is the same one.
    broken[broken.size() / 2] ^= 0x01;
    auto result = verify_with_algorithm(*c.algorithm, spki, kMessage, broken);
    // This has to be an ASSERT, since the next line reads error(), which is there only when the
    // result is a failure. It ends the helper at the first row that goes wrong, so later rows are
    // not tried.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::InvalidSignatureForPublicKey);

    auto other_message = kMessage;
    // This is the opposite change: the signature stays as openssl made it and only the last
    // message byte differs (0x2D becomes 0xAD). It shows that the message is hashed to its very
    // end.
    other_message.back() ^= 0x80;
    EXPECT_FALSE(verify_with_algorithm(*c.algorithm, spki, other_message, signature));
  }
}

TEST(SignatureVerification, EcdsaSignaturesOfOpenssl) {
  // Each of the three curves is paired with each of the three hashes, because an ECDSA identifier
  // in a certificate names the hash and not the curve. The uneven pairs matter: with P-256 and
  // SHA-512 only the leftmost 32 of the 64 digest bytes count, while P-521 with SHA-256 has a
  // digest shorter than the curve's order.
  check_family({
      {"p256", "-sha256", &ECDSA_P256_SHA256},
      {"p256", "-sha384", &ECDSA_P256_SHA384},
      {"p256", "-sha512", &ECDSA_P256_SHA512},
      {"p384", "-sha256", &ECDSA_P384_SHA256},
      {"p384", "-sha384", &ECDSA_P384_SHA384},
      {"p384", "-sha512", &ECDSA_P384_SHA512},
      {"p521", "-sha256", &ECDSA_P521_SHA256},
      {"p521", "-sha384", &ECDSA_P521_SHA384},
      {"p521", "-sha512", &ECDSA_P521_SHA512},
  });
}

TEST(SignatureVerification, Ed25519SignaturesOfOpenssl) {
  // Ed25519 hashes inside the signature scheme, so there is no digest flag to give and the key's
  // name stands in its place.
  check_family({{"ed25519", "ed25519", &ED25519}});
}

TEST(SignatureVerification, RsaPssSignaturesOfOpenssl) {
  // The strings returned by pss_args are temporaries, and c_str() points into them. They live
  // until the end of the full expression, which here includes the whole check_family call.
  // Building the vector in a statement of its own would leave the pointers dangling.
  check_family({
      {"rsa2048", pss_args("sha256").c_str(), &RSA_PSS_2048_8192_SHA256},
      {"rsa2048", pss_args("sha384").c_str(), &RSA_PSS_2048_8192_SHA384},
      {"rsa2048", pss_args("sha512").c_str(), &RSA_PSS_2048_8192_SHA512},
  });
}

TEST(SignatureVerification, RsaPkcs1SignaturesOfOpenssl) {
  // The ABSENT_PARAMS rows verify the same kind of signature as the first three. The two sets
  // differ in the signature identifier, which verify_with_algorithm is not given, so the signature
  // value alone cannot tell them apart.
  check_family({
      {"rsa2048", "-sha256", &RSA_PKCS1_2048_8192_SHA256},
      {"rsa2048", "-sha384", &RSA_PKCS1_2048_8192_SHA384},
      {"rsa2048", "-sha512", &RSA_PKCS1_2048_8192_SHA512},
      {"rsa2048", "-sha256", &RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS},
      {"rsa2048", "-sha384", &RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS},
      {"rsa2048", "-sha512", &RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS},
  });
}

// Signatures that are sound in themselves but not what the algorithm takes.
TEST(SignatureVerification, RefusedSignatures) {
  auto& keys = OpensslKeys::instance();
  const auto pss_salt_20 = "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20";
  struct Case {
    const char* name;
    const char* key;
    // An owning string, unlike the pointer in FamilyCase: these rows are used after the statement
    // that builds them, when a temporary from pss_args would be gone.
    std::string dgst_args;
    const SignatureVerificationAlgorithm* algorithm;
    // The kind tells how far the check got. A key whose own identifier does not fit the algorithm
    // gives UnsupportedSignatureAlgorithmForPublicKey. A key that fits but fails later gives
    // InvalidSignatureForPublicKey, and that includes the 1024-bit keys, since an RSA key's
    // identifier does not show its size.
    Kind expected;
  } cases[] = {
      {"PSS salt shorter than the hash", "rsa2048",
       "-sha384 -sigopt rsa_padding_mode:pss "
       "-sigopt rsa_pss_saltlen:20",
       &RSA_PSS_2048_8192_SHA384, Kind::InvalidSignatureForPublicKey},
      {"PSS signature for PKCS#1", "rsa2048", pss_args("sha256"), &RSA_PKCS1_2048_8192_SHA256,
       Kind::InvalidSignatureForPublicKey},
      {"PKCS#1 signature for PSS", "rsa2048", "-sha256", &RSA_PSS_2048_8192_SHA256,
       Kind::InvalidSignatureForPublicKey},
      {"other digest", "p256", "-sha384", &ECDSA_P256_SHA256, Kind::InvalidSignatureForPublicKey},
      {"1024-bit modulus, PKCS#1", "rsa1024", "-sha256", &RSA_PKCS1_2048_8192_SHA256,
       Kind::InvalidSignatureForPublicKey},
      {"1024-bit modulus, PSS", "rsa1024", pss_salt_20, &RSA_PSS_2048_8192_SHA256,
       Kind::InvalidSignatureForPublicKey},
      {"P-384 key for a P-256 algorithm", "p384", "-sha256", &ECDSA_P256_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
      {"RSA key for ECDSA", "rsa2048", "-sha256", &ECDSA_P256_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
      {"EC key for RSA", "p256", "-sha256", &RSA_PKCS1_2048_8192_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
      {"RSA-PSS key (not rsaEncryption)", "rsapss", pss_args("sha256"), &RSA_PSS_2048_8192_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spki = keys.spki(c.key);
    const auto signature = keys.sign(c.key, c.dgst_args, kMessage);
    auto result = verify_with_algorithm(*c.algorithm, spki, kMessage, signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected);
  }
}

TEST(SignatureVerification, KeyOfAnotherKindNamesBothIdentifiers) {
  const auto spki = OpensslKeys::instance().spki("p384");
  // Seventy bytes of 0x01 are no signature at all. The expected error concerns the key alone, so
  // the mismatch of identifiers has to be reported ahead of anything wrong with the signature.
  auto result = verify_with_algorithm(ECDSA_P256_SHA256, spki, kMessage, base::Bytes(70, 1));
  ASSERT_FALSE(result);
  const auto parsed = parse_subject_public_key_info(spki);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(result.error().signature_algorithm_id,
            base::Bytes(ECDSA_P256_SHA256.signature_alg_id.begin(),
                        ECDSA_P256_SHA256.signature_alg_id.end()));
  EXPECT_EQ(result.error().public_key_algorithm_id,
            base::Bytes(parsed->algorithm_id.begin(), parsed->algorithm_id.end()));
  // For EC keys the identifier includes the named curve, not just the general EC key type. That is
  // why a P-384 key can be told from a P-256 one before any signature arithmetic.
  EXPECT_TRUE(std::ranges::equal(parsed->algorithm_id, ECDSA_P384_SHA384.public_key_alg_id));

  const auto error = to_tls_error(result.error());
  // get_if gives null when the error holds some other type, so this check must come before the
  // pointer is used below.
  ASSERT_NE(error.get_if<PeerCertificateError>(), nullptr);
  EXPECT_EQ(error.get_if<PeerCertificateError>()->kind(),
            PeerCertificateError::Kind::UnsupportedSignatureAlgorithmForPublicKeyContext);
}

TEST(SignatureVerification, UnreadableKeysAndSignatures) {
  auto& keys = OpensslKeys::instance();
  const auto spki = keys.spki("p256");
  auto signature = keys.sign("p256", "-sha256", kMessage);

  struct Case {
    const char* name;
    base::Bytes spki;
    base::Bytes signature;
    Kind expected;
  };
  // Each variant starts from its own copy, so a row has exactly one damaged input and the other
  // stays as openssl wrote it.
  auto trailing = spki;
  trailing.push_back(0);
  // The outer SEQUENCE still states its old length, which now reaches one byte past the end of the
  // data.
  auto truncated = spki;
  truncated.pop_back();
  // The last byte of the key belongs to the point's y coordinate, so the DER remains well formed
  // and parsing succeeds. The point is what fails, hence InvalidSignatureForPublicKey in the table
  // and not BadEncoding.
  auto off_curve = spki;
  off_curve.back() ^= 0x01;
  // Signatures follow another rule than keys: a malformed one is never BadEncoding here, but
  // counts as a signature that does not verify.
  auto long_signature = signature;
  long_signature.push_back(0);
  const Case cases[] = {
      {"bytes after the key", trailing, signature, Kind::BadEncoding},
      {"key cut short", truncated, signature, Kind::BadEncoding},
      {"not DER at all", base::Bytes{0x01, 0x02, 0x03}, signature, Kind::BadEncoding},
      {"point off the curve", off_curve, signature, Kind::InvalidSignatureForPublicKey},
      {"bytes after the DER signature", spki, long_signature, Kind::InvalidSignatureForPublicKey},
      {"empty signature", spki, {}, Kind::InvalidSignatureForPublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_with_algorithm(ECDSA_P256_SHA256, c.spki, kMessage, c.signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected);
  }
}

TEST(SignatureVerification, ErrorTexts) {
  struct Case {
    Kind kind;
    const char* text;
  } cases[] = {
      {Kind::BadEncoding, "invalid peer certificate: BadEncoding"},
      {Kind::InvalidSignatureForPublicKey, "invalid peer certificate: BadSignature"},
      {Kind::UnsupportedSignatureAlgorithm,
       "invalid peer certificate: UnsupportedSignatureAlgorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two identifiers can stay empty because none of the three expected texts contains them.
    EXPECT_EQ(to_tls_error(SignatureCheckError{c.kind, {}, {}}).display(), c.text);
  }
}

// The signature identifiers are those openssl writes into certificates: a
// self-signed certificate's own signature is found in `all` by its
// signatureAlgorithm and verifies over its TBSCertificate.
TEST(SignatureVerification, CertificateSignaturesFoundByIdentifier) {
  auto& keys = OpensslKeys::instance();
  struct Case {
    const char* key;
    // Goes straight into the openssl command line. It is empty for Ed25519, which takes no digest
    // option.
    const char* req_args;
    const SignatureVerificationAlgorithm* expected;
  } cases[] = {
      {"p256", "-sha256", &ECDSA_P256_SHA256},
      {"p256", "-sha384", &ECDSA_P256_SHA384},
      {"p384", "-sha384", &ECDSA_P384_SHA384},
      {"p521", "-sha512", &ECDSA_P521_SHA512},
      {"ed25519", "", &ED25519},
      {"rsa2048", "-sha256", &RSA_PKCS1_2048_8192_SHA256},
      {"rsa2048", "-sha512", &RSA_PKCS1_2048_8192_SHA512},
      {"rsa2048", "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest",
       &RSA_PSS_2048_8192_SHA256},
      {"rsa2048", "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest",
       &RSA_PSS_2048_8192_SHA384},
      {"rsa2048", "-sha512 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest",
       &RSA_PSS_2048_8192_SHA512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.req_args);
    // Every row writes to this same path, so the certificate must be read back before the next row
    // replaces it.
    const auto path = keys.dir() / "signed.der";
    tarnix::test::run_command("openssl req -x509 -new -key " + test::quoted(keys.key(c.key)) + " " +
                              c.req_args + " -subj /CN=id.test -days 2 -outform DER -out " +
                              test::quoted(path) + " 2>/dev/null");
    const auto cert = test::read_bytes(path);
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }.
    auto body = der::single(cert, der::kSequence);
    ASSERT_TRUE(body);
    // The reader takes the elements one after another, so these calls must keep the order in which
    // the certificate stores them.
    der::Reader reader(*body);
    auto tbs = reader.expect(der::kSequence);
    auto algorithm = reader.expect(der::kSequence);
    // A BIT STRING's contents open with a count of unused bits, which is zero for a signature of
    // whole bytes. The checks below drop that byte with subspan(1); leaving it in would make every
    // signature one byte too long.
    auto signature = reader.expect(der::kBitString);
    ASSERT_TRUE(tbs && algorithm && signature);
    // The signature covers the whole TBSCertificate element, but tbs holds only its contents. The
    // span therefore starts at the body's first byte, where that element's header is, and ends
    // where the contents end. With a 4-byte header and 300 bytes of contents it is 304 bytes long.
    // This works only because the element comes first in the body.
    const auto tbs_der = base::ByteSpan(
        body->data(), static_cast<std::size_t>(tbs->data() + tbs->size() - body->data()));

    auto spki = subject_public_key_info_of_der(cert);
    ASSERT_TRUE(spki);
    // Only the expected algorithm takes both the identifier and the key.
    EXPECT_TRUE(verify_with_algorithm(*c.expected, *spki, tbs_der, signature->subspan(1)));
    // Both sides are the contents of the AlgorithmIdentifier without the outer SEQUENCE header,
    // which is the form signature_alg_id is kept in.
    EXPECT_TRUE(std::ranges::equal(c.expected->signature_alg_id, *algorithm));
    // The lookup may not stop at the first entry with a matching identifier. For the P-384 row,
    // ECDSA_P256_SHA384 comes earlier in the list under the same identifier but does not take the
    // key, so the search has to go on to ECDSA_P384_SHA384.
    EXPECT_TRUE(verify_certificate_signature(aws_lc_signature_verification_algorithms().all,
                                             *algorithm, *spki, tbs_der, signature->subspan(1)));
    auto altered = base::Bytes(tbs_der.begin(), tbs_der.end());
    // Identifier and key still match an entry, so the refusal must be about the signature and not
    // about an unsupported algorithm.
    altered.back() ^= 1;
    auto refused = verify_certificate_signature(aws_lc_signature_verification_algorithms().all,
                                                *algorithm, *spki, altered, signature->subspan(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::InvalidSignatureForPublicKey);
  }
}

// Chain signatures whose identifier the list lacks, or whose key no listed
// algorithm with that identifier takes.
TEST(SignatureVerification, CertificateSignatureWithoutAnAlgorithm) {
  auto& keys = OpensslKeys::instance();
  const auto& primary = default_signature_verification_algorithms().all;
  struct Case {
    const char* name;
    const char* key;
    // Only its signature identifier is used. Nothing is really signed with it, and the signature
    // passed below is 64 filler bytes.
    const SignatureVerificationAlgorithm* signed_with;
    Kind expected;
  } cases[] = {
      {"ecdsa-with-SHA512 is not in the primary list", "p384", &ECDSA_P384_SHA512,
       Kind::UnsupportedSignatureAlgorithm},
      {"P-521 key, identifier known for other curves", "p521", &ECDSA_P521_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
      {"RSA key under an ECDSA identifier", "rsa2048", &ECDSA_P256_SHA256,
       Kind::UnsupportedSignatureAlgorithmForPublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two kinds separate "no entry has this identifier" from "entries have it, but none takes
    // the key". The SHA-256 identifier of the P-521 row belongs to the P-256 and P-384 entries of
    // the primary list, so that row ends in the second kind.
    auto result = verify_certificate_signature(primary, c.signed_with->signature_alg_id,
                                               keys.spki(c.key), kMessage, base::Bytes(64, 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected);
  }
}

// Keeps the order of the list, so the comparisons below check order as well as membership. The
// views point at the names held by the algorithms themselves.
std::vector<std::string_view> names(AlgorithmList list) {
  std::vector<std::string_view> out;
  for (const auto* algorithm : list)
    out.push_back(algorithm->name);
  return out;
}

TEST(SignatureVerification, ProviderTables) {
  const auto& primary = default_signature_verification_algorithms();
  EXPECT_EQ(
      names(primary.all),
      (std::vector<std::string_view>{
          "ECDSA_P256_SHA256", "ECDSA_P256_SHA384", "ECDSA_P384_SHA256", "ECDSA_P384_SHA384",
          "ED25519", "RSA_PSS_2048_8192_SHA256", "RSA_PSS_2048_8192_SHA384",
          "RSA_PSS_2048_8192_SHA512", "RSA_PKCS1_2048_8192_SHA256", "RSA_PKCS1_2048_8192_SHA384",
          "RSA_PKCS1_2048_8192_SHA512", "RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS",
          "RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS", "RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS"}));
  EXPECT_EQ(primary.debug(),
            "WebPkiSupportedAlgorithms { all: [ .. ], mapping: [ECDSA_NISTP384_SHA384, "
            "ECDSA_NISTP256_SHA256, ED25519, RSA_PSS_SHA512, RSA_PSS_SHA384, RSA_PSS_SHA256, "
            "RSA_PKCS1_SHA512, RSA_PKCS1_SHA384, RSA_PKCS1_SHA256] }");
  // A scheme maps to several algorithms: the one for the curve in its name comes first, then the
  // same hash on another curve. Swapping them would fail here even though the set is unchanged.
  EXPECT_EQ(names(primary.find(SignatureScheme::ECDSA_NISTP384_SHA384)->algorithms),
            (std::vector<std::string_view>{"ECDSA_P384_SHA384", "ECDSA_P256_SHA384"}));
  EXPECT_EQ(names(primary.find(SignatureScheme::ECDSA_NISTP256_SHA256)->algorithms),
            (std::vector<std::string_view>{"ECDSA_P256_SHA256", "ECDSA_P384_SHA256"}));
  // find returns null for a scheme without a mapping, so callers have to test the pointer before
  // they use it.
  EXPECT_EQ(primary.find(SignatureScheme::ECDSA_NISTP521_SHA512), nullptr);

  const auto& aws_lc = aws_lc_signature_verification_algorithms();
  // Nine ECDSA entries, one Ed25519 and nine RSA make 19. The primary list has four ECDSA entries
  // and so 14 in all.
  EXPECT_EQ(aws_lc.all.size(), 19u);
  EXPECT_EQ(names(aws_lc.all.first(10)),
            (std::vector<std::string_view>{
                "ECDSA_P256_SHA256", "ECDSA_P256_SHA384", "ECDSA_P256_SHA512", "ECDSA_P384_SHA256",
                "ECDSA_P384_SHA384", "ECDSA_P384_SHA512", "ECDSA_P521_SHA256", "ECDSA_P521_SHA384",
                "ECDSA_P521_SHA512", "ED25519"}));
  // The RSA entries are the same nine in both lists. They begin at index 10 here and at index 5 in
  // the primary list, after its four ECDSA entries and Ed25519.
  EXPECT_EQ(names(aws_lc.all.subspan(10)), names(primary.all.subspan(5)));
  EXPECT_EQ(aws_lc.debug(),
            "WebPkiSupportedAlgorithms { all: [ .. ], mapping: [ECDSA_NISTP384_SHA384, "
            "ECDSA_NISTP256_SHA256, ECDSA_NISTP521_SHA512, ED25519, RSA_PSS_SHA512, "
            "RSA_PSS_SHA384, RSA_PSS_SHA256, RSA_PKCS1_SHA512, RSA_PKCS1_SHA384, "
            "RSA_PKCS1_SHA256] }");
  EXPECT_EQ(names(aws_lc.find(SignatureScheme::ECDSA_NISTP521_SHA512)->algorithms),
            (std::vector<std::string_view>{"ECDSA_P521_SHA512", "ECDSA_P384_SHA512",
                                           "ECDSA_P256_SHA512"}));
  EXPECT_EQ(names(aws_lc.find(SignatureScheme::ECDSA_NISTP384_SHA384)->algorithms),
            (std::vector<std::string_view>{"ECDSA_P384_SHA384", "ECDSA_P256_SHA384",
                                           "ECDSA_P521_SHA384"}));
  // The ABSENT_PARAMS variant is not mapped to the scheme. It is reached through the `all` list,
  // by the identifier found in a certificate.
  EXPECT_EQ(names(aws_lc.find(SignatureScheme::RSA_PKCS1_SHA256)->algorithms),
            (std::vector<std::string_view>{"RSA_PKCS1_2048_8192_SHA256"}));
  for (const auto* algorithm : aws_lc.all)
    EXPECT_FALSE(algorithm->fips());
}

}  // namespace
}  // namespace tarnix::tls
