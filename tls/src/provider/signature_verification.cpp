/*
 * Checks signatures on certificates and handshake messages with libcrypto, and holds the tables of
 * algorithms each provider accepts. Certificate checks pick candidates by the signature's
 * AlgorithmIdentifier, handshake checks by the SignatureScheme. Both then go through
 * verify_with_algorithm, which parses the public key info, compares the key's identifier and calls
 * verify_signature. A key identifier that does not match is the one failure that lets these loops
 * try the next candidate. The algorithm objects, lists and mappings are constants, so checks share
 * no mutable state. Two further functions extract the public key info from a certificate, given
 * either decoded or as DER.
 */
#include "tls/provider/signature_verification.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "crypto/error_scope.hpp"
#include "evp_util.hpp"
#include "tls/provider/der.hpp"

namespace tarnix::tls {
namespace {

using base::ByteSpan;
using Kind = SignatureCheckError::Kind;

// AlgorithmIdentifier contents. Public keys:
constexpr std::uint8_t kEcP256[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kEcP384[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                                    0x01, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kEcP521[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                                    0x01, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
// Used twice by the ED25519 algorithm, as the key identifier and as the signature identifier.
constexpr std::uint8_t kEd25519[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
// Key identifiers are compared byte for byte, so an RSA key matches only with the trailing NULL
// parameters present. The absent_params variants relax this for signature identifiers, not for
// keys.
constexpr std::uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// Signatures:
constexpr std::uint8_t kEcdsaSha256[] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::uint8_t kEcdsaSha384[] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x04, 0x03, 0x03};
constexpr std::uint8_t kEcdsaSha512[] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x04, 0x03, 0x04};
constexpr std::uint8_t kRsaSha256[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                       0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
constexpr std::uint8_t kRsaSha384[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                       0x0D, 0x01, 0x01, 0x0C, 0x05, 0x00};
constexpr std::uint8_t kRsaSha512[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                       0x0D, 0x01, 0x01, 0x0D, 0x05, 0x00};
// RSASSA-PSS with { hash, MGF1 with the same hash, salt as long as the hash }.
#define TARNIX_PSS_ID(hash_byte, salt)                                                            \
  {                                                                                               \
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A, 0x30, 0x34, 0xA0, 0x0F,     \
        0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash_byte, 0x05,  \
        0x00, 0xA1, 0x1C, 0x30, 0x1A, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, \
        0x08, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash_byte,  \
        0x05, 0x00, 0xA2, 0x03, 0x02, 0x01, salt                                                  \
  }
// The salt argument is the digest length in bytes: 0x20 is 32 for SHA-256, 0x30 is 48 for SHA-384
// and 0x40 is 64 for SHA-512. verify_signature demands the same lengths through
// RSA_PSS_SALTLEN_DIGEST, so the two must change together.
constexpr std::uint8_t kRsaPssSha256[] = TARNIX_PSS_ID(0x01, 0x20);
constexpr std::uint8_t kRsaPssSha384[] = TARNIX_PSS_ID(0x02, 0x30);
constexpr std::uint8_t kRsaPssSha512[] = TARNIX_PSS_ID(0x03, 0x40);
#undef TARNIX_PSS_ID

// The PKCS#1 identifiers without their NULL parameters.
constexpr ByteSpan absent_params(ByteSpan id) {
  // Drops the final 05 00, so the 13 bytes of kRsaSha256 become 11. The result is a view into the
  // argument's storage, which therefore has to be static for the algorithm objects below, and the
  // identifier must have at least two bytes.
  return id.first(id.size() - 2);
}

// Both bounds are inclusive: verify_signature accepts a modulus of exactly 2048 or 8192 bits and
// refuses one of 2047 or 8193. The RSA algorithm names repeat these numbers.
constexpr int kRsaMinBits = 2048;
constexpr int kRsaMaxBits = 8192;

// Null stands for "no separate digest", which is what libcrypto requires for Ed25519, where
// hashing is part of the signature scheme itself.
const EVP_MD* message_digest(VerifyDigest digest) {
  switch (digest) {
    case VerifyDigest::Sha256:
      return EVP_sha256();
    case VerifyDigest::Sha384:
      return EVP_sha384();
    case VerifyDigest::Sha512:
      return EVP_sha512();
    case VerifyDigest::None:
      break;
  }
  return nullptr;
}

// Leaves both identifier fields empty. verify_with_algorithm fills them in itself for the one kind
// whose TLS error reports them.
SignatureCheckError error(Kind kind) {
  return SignatureCheckError{kind, {}, {}};
}

std::string hex(ByteSpan bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// A positive INTEGER's magnitude, big-endian.
std::optional<ByteSpan> positive_integer(der::Reader& reader) {
  auto value = reader.expect(der::kInteger);
  // DER integers are signed, so a set top bit in the first byte means a negative number. The
  // emptiness test has to come before the first byte is read.
  if (!value || value->empty() || ((*value)[0] & 0x80)) return std::nullopt;
  // A leading zero is allowed only where it keeps the number positive: 00 80 passes, while 00 7F
  // is a longer form of 7F and is refused. This gives each accepted value a single encoding.
  if (value->size() > 1 && (*value)[0] == 0 && !((*value)[1] & 0x80)) return std::nullopt;
  // After the check above at most one zero is left to strip: 00 80 becomes 80. A lone 00 becomes
  // empty and is refused below, so zero does not count as positive.
  while (!value->empty() && value->front() == 0)
    *value = value->subspan(1);
  if (value->empty()) return std::nullopt;
  return value;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
evp::PkeyPtr rsa_public_key(ByteSpan der_key) {
  // Returns null on malformed input or on any libcrypto failure, which verify_signature reports as
  // an invalid signature.
  auto body = der::single(der_key, der::kSequence);
  if (!body) return nullptr;
  der::Reader reader(*body);
  auto n = positive_integer(reader);
  auto e = positive_integer(reader);
  // The reader must be used up here, so extra bytes after the exponent inside the SEQUENCE make
  // the key unreadable.
  if (!n || !e || !reader.empty()) return nullptr;
  // OSSL_PARAM integers are native-endian; the big-endian magnitude goes
  // through a BIGNUM.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr), &BN_free);
  // The builder keeps pointers to the pushed BIGNUMs and reads them in OSSL_PARAM_BLD_to_param, so
  // bn_n and bn_e must stay alive until that call returns.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  if (!params) return nullptr;
  return evp::public_key_from_params("RSA", params.get());
}

// Takes the key bytes from inside the BIT STRING, whose format depends on the primitive: an
// RSAPublicKey SEQUENCE, the raw Ed25519 key or an encoded curve point. Null means that the key
// could not be loaded.
evp::PkeyPtr public_key_from(const SignatureVerificationAlgorithm& algorithm, ByteSpan key) {
  switch (algorithm.primitive) {
    case VerifyPrimitive::RsaPss:
    case VerifyPrimitive::RsaPkcs1:
      return rsa_public_key(key);
    case VerifyPrimitive::Ed25519:
      // libcrypto returns null unless the raw key has exactly the 32 bytes of an Ed25519 public
      // key, so the length needs no test here.
      return evp::PkeyPtr(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    case VerifyPrimitive::Ecdsa:
      break;
  }
  // The Ecdsa primitive does not say which curve is meant, so the curve comes from the algorithm's
  // own key identifier. A new curve needs a line here as well as a table entry, or its keys load
  // as null and every signature fails.
  const auto id = algorithm.public_key_alg_id;
  if (std::ranges::equal(id, kEcP256)) return evp::ec_public_key("prime256v1", key);
  if (std::ranges::equal(id, kEcP384)) return evp::ec_public_key("secp384r1", key);
  if (std::ranges::equal(id, kEcP521)) return evp::ec_public_key("secp521r1", key);
  return nullptr;
}

}  // namespace

// Puts the result of a signature check into the certificate error family. verify_scheme_signature
// uses it for handshake signatures too, so those failures also surface as invalid certificate
// errors.
TlsError to_tls_error(const SignatureCheckError& error) {
  switch (error.kind) {
    case Kind::BadEncoding:
      return TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding);
    case Kind::InvalidSignatureForPublicKey:
      return TlsError::invalid_certificate(PeerCertificateError::Kind::BadSignature);
    case Kind::UnsupportedSignatureAlgorithm:
      return TlsError::invalid_certificate(
          PeerCertificateError::Kind::UnsupportedSignatureAlgorithm);
    case Kind::UnsupportedSignatureAlgorithmForPublicKey:
      // The one case that carries data: the identifier the algorithm signs with and the one found
      // in the key, both as copied by verify_with_algorithm.
      return TlsError::invalid_certificate(
          PeerCertificateError::unsupported_signature_algorithm_for_public_key_context(
              {error.signature_algorithm_id, error.public_key_algorithm_id}));
  }
  // A kind without a case above still ends as a certificate error and not as a success.
  return TlsError::invalid_certificate(PeerCertificateError::Kind::BadEncoding);
}

// Expects the bare key, without its algorithm identifier, and does not check that the key was
// meant for this algorithm. verify_with_algorithm makes that comparison before calling.
std::expected<void, SignatureCheckError> SignatureVerificationAlgorithm::verify_signature(
    ByteSpan public_key, ByteSpan message, ByteSpan signature) const {
  crypto::ErrorScope mark;
  // One result serves all failures below, so a caller cannot tell an unreadable key or a libcrypto
  // error from a signature that does not match.
  const auto invalid = std::unexpected(error(Kind::InvalidSignatureForPublicKey));
  // A key libcrypto cannot read (a point off the curve, a broken modulus)
  // verifies nothing.
  auto pkey = public_key_from(*this, public_key);
  if (!pkey) return invalid;
  const bool rsa = primitive == VerifyPrimitive::RsaPss || primitive == VerifyPrimitive::RsaPkcs1;
  if (rsa) {
    // The size is known only once the key is loaded, and it is tested before any signature
    // arithmetic. That also bounds the cost of a verification with a key chosen by the peer.
    const int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits < kRsaMinBits || bits > kRsaMaxBits) return invalid;
  }

  evp::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Filled in by EVP_DigestVerifyInit and owned by ctx, so it must not be freed here and is valid
  // only as long as ctx is.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, message_digest(digest), nullptr, pkey.get()) != 1) {
    return invalid;
  }
  if (primitive == VerifyPrimitive::RsaPss) {
    // These settings must follow the init call, which creates pctx, and precede EVP_DigestVerify.
    // With RSA_PSS_SALTLEN_DIGEST a signature whose salt has another length fails: SHA-256 takes
    // 32 bytes of salt and nothing else.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, message_digest(digest)) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return invalid;
    }
  } else if (primitive == VerifyPrimitive::RsaPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return invalid;
  }
  // The one-shot call is needed because Ed25519 does not support feeding the message in parts. It
  // returns 0 for a mismatch and may return a negative value for other errors, so anything but 1
  // has to count as failure.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    return invalid;
  }
  return {};
}

std::string SignatureVerificationAlgorithm::debug() const {
  // Doubled braces are how fmt prints a literal brace. The identifiers are printed in hex, two
  // digits for each byte.
  return fmt::format("{} {{ public_key_alg_id: {}, signature_alg_id: {}, fips: {} }}", name,
                     hex(public_key_alg_id), hex(signature_alg_id), fips());
}

// Defines one algorithm object and uses its identifier as its name string too, so renaming an
// object changes what debug prints. The objects have static storage, which lets the constexpr
// lists below hold their addresses.
#define TARNIX_ALG(NAME, PK, SIG, PRIM, DIGEST)                                    \
  const SignatureVerificationAlgorithm NAME{#NAME, PK, SIG, VerifyPrimitive::PRIM, \
                                            VerifyDigest::DIGEST};
// The ECDSA rows pair each curve with each digest. Rows with the same digest share a signature
// identifier, so that identifier alone does not settle the curve.
TARNIX_ALG(ECDSA_P256_SHA256, kEcP256, kEcdsaSha256, Ecdsa, Sha256)
TARNIX_ALG(ECDSA_P256_SHA384, kEcP256, kEcdsaSha384, Ecdsa, Sha384)
TARNIX_ALG(ECDSA_P256_SHA512, kEcP256, kEcdsaSha512, Ecdsa, Sha512)
TARNIX_ALG(ECDSA_P384_SHA256, kEcP384, kEcdsaSha256, Ecdsa, Sha256)
TARNIX_ALG(ECDSA_P384_SHA384, kEcP384, kEcdsaSha384, Ecdsa, Sha384)
TARNIX_ALG(ECDSA_P384_SHA512, kEcP384, kEcdsaSha512, Ecdsa, Sha512)
TARNIX_ALG(ECDSA_P521_SHA256, kEcP521, kEcdsaSha256, Ecdsa, Sha256)
TARNIX_ALG(ECDSA_P521_SHA384, kEcP521, kEcdsaSha384, Ecdsa, Sha384)
TARNIX_ALG(ECDSA_P521_SHA512, kEcP521, kEcdsaSha512, Ecdsa, Sha512)
TARNIX_ALG(ED25519, kEd25519, kEd25519, Ed25519, None)
TARNIX_ALG(RSA_PSS_2048_8192_SHA256, kRsaEncryption, kRsaPssSha256, RsaPss, Sha256)
TARNIX_ALG(RSA_PSS_2048_8192_SHA384, kRsaEncryption, kRsaPssSha384, RsaPss, Sha384)
TARNIX_ALG(RSA_PSS_2048_8192_SHA512, kRsaEncryption, kRsaPssSha512, RsaPss, Sha512)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA256, kRsaEncryption, kRsaSha256, RsaPkcs1, Sha256)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA384, kRsaEncryption, kRsaSha384, RsaPkcs1, Sha384)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA512, kRsaEncryption, kRsaSha512, RsaPkcs1, Sha512)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS, kRsaEncryption, absent_params(kRsaSha256),
           RsaPkcs1, Sha256)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS, kRsaEncryption, absent_params(kRsaSha384),
           RsaPkcs1, Sha384)
TARNIX_ALG(RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS, kRsaEncryption, absent_params(kRsaSha512),
           RsaPkcs1, Sha512)
#undef TARNIX_ALG

namespace {

using Algorithm = const SignatureVerificationAlgorithm*;
using SS = SignatureScheme;

// Concatenates at compile time. The inner copy returns the position just after head, and tail is
// written from there: 4 default ECDSA entries and 10 shared ones give an array of 14.
template <class T, std::size_t N, std::size_t M>
constexpr std::array<T, N + M> joined(const std::array<T, N>& head, const std::array<T, M>& tail) {
  std::array<T, N + M> out{};
  std::ranges::copy(tail, std::ranges::copy(head, out.begin()).out);
  return out;
}

// Both providers differ only in their ECDSA algorithms; Ed25519 and RSA
// follow them alike in each list.
constexpr std::array<Algorithm, 10> kEd25519AndRsaAll = {
    &ED25519,
    &RSA_PSS_2048_8192_SHA256,
    &RSA_PSS_2048_8192_SHA384,
    &RSA_PSS_2048_8192_SHA512,
    &RSA_PKCS1_2048_8192_SHA256,
    &RSA_PKCS1_2048_8192_SHA384,
    &RSA_PKCS1_2048_8192_SHA512,
    &RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS,
    &RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS,
    &RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS,
};

// Searched from front to back by verify_certificate_signature. P-521 and the SHA-512 ECDSA pairs
// are absent, so certificates signed that way are reported as unsupported with this table.
constexpr auto kDefaultAll =
    joined(std::array<Algorithm, 4>{&ECDSA_P256_SHA256, &ECDSA_P256_SHA384, &ECDSA_P384_SHA256,
                                    &ECDSA_P384_SHA384},
           kEd25519AndRsaAll);

constexpr auto kAwsLcAll =
    joined(std::array<Algorithm, 9>{&ECDSA_P256_SHA256, &ECDSA_P256_SHA384, &ECDSA_P256_SHA512,
                                    &ECDSA_P384_SHA256, &ECDSA_P384_SHA384, &ECDSA_P384_SHA512,
                                    &ECDSA_P521_SHA256, &ECDSA_P521_SHA384, &ECDSA_P521_SHA512},
           kEd25519AndRsaAll);

// Lists of the mapping entries.
constexpr Algorithm kP384Sha384Default[] = {&ECDSA_P384_SHA384, &ECDSA_P256_SHA384};
// The order is the order of trial in verify_scheme_signature. The curve in the scheme's name comes
// first, and the others follow because a peer's key may lie on another curve.
constexpr Algorithm kP256Sha256Default[] = {&ECDSA_P256_SHA256, &ECDSA_P384_SHA256};
constexpr Algorithm kP384Sha384AwsLc[] = {&ECDSA_P384_SHA384, &ECDSA_P256_SHA384,
                                          &ECDSA_P521_SHA384};
constexpr Algorithm kP256Sha256AwsLc[] = {&ECDSA_P256_SHA256, &ECDSA_P384_SHA256,
                                          &ECDSA_P521_SHA256};
constexpr Algorithm kP521Sha512AwsLc[] = {&ECDSA_P521_SHA512, &ECDSA_P384_SHA512,
                                          &ECDSA_P256_SHA512};
constexpr Algorithm kEd25519Only[] = {&ED25519};
constexpr Algorithm kPss512[] = {&RSA_PSS_2048_8192_SHA512};
constexpr Algorithm kPss384[] = {&RSA_PSS_2048_8192_SHA384};
constexpr Algorithm kPss256[] = {&RSA_PSS_2048_8192_SHA256};
// The ABSENT_PARAMS variants appear in the full lists but in no mapping: a handshake signature is
// chosen by scheme and carries no AlgorithmIdentifier whose parameters could be missing.
constexpr Algorithm kPkcs1512[] = {&RSA_PKCS1_2048_8192_SHA512};
constexpr Algorithm kPkcs1384[] = {&RSA_PKCS1_2048_8192_SHA384};
constexpr Algorithm kPkcs1256[] = {&RSA_PKCS1_2048_8192_SHA256};

// The same in the mappings: the ECDSA schemes first, then Ed25519 and RSA.
constexpr std::array<SignatureSchemeMapping, 7> kEd25519AndRsaMapping = {{
    {SS::ED25519, kEd25519Only},
    {SS::RSA_PSS_SHA512, kPss512},
    {SS::RSA_PSS_SHA384, kPss384},
    {SS::RSA_PSS_SHA256, kPss256},
    {SS::RSA_PKCS1_SHA512, kPkcs1512},
    {SS::RSA_PKCS1_SHA384, kPkcs1384},
    {SS::RSA_PKCS1_SHA256, kPkcs1256},
}};

constexpr auto kDefaultMapping = joined(std::array<SignatureSchemeMapping, 2>{{
                                            {SS::ECDSA_NISTP384_SHA384, kP384Sha384Default},
                                            {SS::ECDSA_NISTP256_SHA256, kP256Sha256Default},
                                        }},
                                        kEd25519AndRsaMapping);

constexpr auto kAwsLcMapping = joined(std::array<SignatureSchemeMapping, 3>{{
                                          {SS::ECDSA_NISTP384_SHA384, kP384Sha384AwsLc},
                                          {SS::ECDSA_NISTP256_SHA256, kP256Sha256AwsLc},
                                          {SS::ECDSA_NISTP521_SHA512, kP521Sha512AwsLc},
                                      }},
                                      kEd25519AndRsaMapping);

}  // namespace

// A linear search that returns the first match, or null if the table does not list the scheme. The
// pointer refers to the mapping's own storage and must not outlive it.
const SignatureSchemeMapping* WebPkiSupportedAlgorithms::find(SignatureScheme scheme) const {
  auto it = std::ranges::find(mapping, scheme, &SignatureSchemeMapping::scheme);
  return it == mapping.end() ? nullptr : &*it;
}

std::string WebPkiSupportedAlgorithms::debug() const {
  std::string schemes;
  for (const auto& entry : mapping) {
    // The separator goes in front of each entry but the first, so an empty mapping prints as empty
    // brackets.
    if (!schemes.empty()) schemes += ", ";
    schemes += debug_text(entry.scheme);
  }
  return fmt::format("WebPkiSupportedAlgorithms {{ all: [ .. ], mapping: [{}] }}", schemes);
}

// Built on the first call, which C++ makes safe between threads, and kept until the program ends,
// so callers may hold on to the reference.
const WebPkiSupportedAlgorithms& default_signature_verification_algorithms() {
  static const WebPkiSupportedAlgorithms table{kDefaultAll, kDefaultMapping};
  return table;
}

const WebPkiSupportedAlgorithms& aws_lc_signature_verification_algorithms() {
  static const WebPkiSupportedAlgorithms table{kAwsLcAll, kAwsLcMapping};
  return table;
}

std::expected<SubjectPublicKeyInfo, SignatureCheckError> parse_subject_public_key_info(
    ByteSpan spki_der) {
  // Any structural error gives the same BadEncoding result; the kind of key is not judged here.
  const auto bad = std::unexpected(error(Kind::BadEncoding));
  auto body = der::single(spki_der, der::kSequence);
  if (!body) return bad;
  der::Reader reader(*body);
  auto algorithm = reader.expect(der::kSequence);
  auto bits = reader.expect(der::kBitString);
  // The first byte of a BIT STRING counts the unused bits at its end and must be 0, since keys are
  // whole bytes. Contents of 00 04 .. thus give a key starting with 04. Testing for empty contents
  // first keeps the index valid, and reader.empty() refuses anything after the key.
  if (!algorithm || !bits || !reader.empty() || bits->empty() || (*bits)[0] != 0) return bad;
  return SubjectPublicKeyInfo{*algorithm, bits->subspan(1)};
}

std::expected<base::Bytes, SignatureCheckError> subject_public_key_info_of(const x509_st* cert) {
  // X509_get_X509_PUBKEY takes a non-const certificate but only reads it.
  X509_PUBKEY* key = X509_get_X509_PUBKEY(const_cast<X509*>(cert));
  // A null start pointer makes i2d_X509_PUBKEY allocate the buffer itself. The bytes are then
  // copied out, and the buffer has to go back through OPENSSL_free, not free or delete.
  unsigned char* out = nullptr;
  // A certificate without a key takes the value -1, so it shares the error path with a failed
  // encoding.
  const int len = key ? i2d_X509_PUBKEY(key, &out) : -1;
  if (len <= 0) return std::unexpected(error(Kind::BadEncoding));
  base::Bytes spki(out, out + len);
  OPENSSL_free(out);
  return spki;
}

// Walks the certificate's DER to its SubjectPublicKeyInfo instead of decoding
// the whole certificate again: the handshake checks its signature right after
// the verifier has parsed the same certificate, and libcrypto's full decode
// was the largest single cost of a handshake.
std::expected<base::Bytes, SignatureCheckError> subject_public_key_info_of_der(ByteSpan cert_der) {
  auto certificate = der::single(cert_der, der::kSequence);
  if (!certificate) return std::unexpected(error(Kind::BadEncoding));
  der::Reader outer(*certificate);
  // Only the first element of the certificate is read. The outer signature fields are left alone,
  // so a success here does not mean that the rest of the certificate is well formed.
  auto tbs = outer.expect(der::kSequence);
  if (!tbs) return std::unexpected(error(Kind::BadEncoding));
  der::Reader fields(*tbs);
  constexpr std::uint8_t kExplicitVersion = 0xA0;
  // The version is optional and left out of version 1 certificates, so its tag is looked at before
  // anything is consumed. If the serial number comes first, nothing is skipped.
  if (fields.peek_tag() == kExplicitVersion && !fields.next())
    return std::unexpected(error(Kind::BadEncoding));
  // serialNumber, signature, issuer, validity, subject.
  if (!fields.expect(der::kInteger)) return std::unexpected(error(Kind::BadEncoding));
  // Four fields in a row are SEQUENCEs, so one loop can skip them. Their contents are not looked
  // at.
  for (int i = 0; i < 4; ++i)
    if (!fields.expect(der::kSequence)) return std::unexpected(error(Kind::BadEncoding));
  // Uses next and not expect because the result must keep its own tag and length:
  // parse_subject_public_key_info expects the complete SEQUENCE.
  auto spki = fields.next();
  if (!spki || spki->tag != der::kSequence) return std::unexpected(error(Kind::BadEncoding));
  return base::Bytes(spki->encoding.begin(), spki->encoding.end());
}

std::expected<void, SignatureCheckError> verify_with_algorithm(
    const SignatureVerificationAlgorithm& algorithm, ByteSpan spki_der, ByteSpan message,
    ByteSpan signature) {
  auto spki = parse_subject_public_key_info(spki_der);
  if (!spki) return std::unexpected(spki.error());
  // Ties the key to the algorithm before any cryptography runs. Without it, key bytes of one type
  // could be loaded as another, since verify_signature trusts the algorithm's own identifier for
  // the curve.
  if (!std::ranges::equal(spki->algorithm_id, algorithm.public_key_alg_id)) {
    // The identifiers are copied into the error, so it stays valid after the input buffers are
    // gone.
    return std::unexpected(SignatureCheckError{
        Kind::UnsupportedSignatureAlgorithmForPublicKey,
        base::Bytes(algorithm.signature_alg_id.begin(), algorithm.signature_alg_id.end()),
        base::Bytes(spki->algorithm_id.begin(), spki->algorithm_id.end())});
  }
  return algorithm.verify_signature(spki->public_key, message, signature);
}

std::expected<void, SignatureCheckError> verify_certificate_signature(AlgorithmList algorithms,
                                                                      ByteSpan signature_alg_id,
                                                                      ByteSpan spki_der,
                                                                      ByteSpan message,
                                                                      ByteSpan signature) {
  // Remembers that the signature identifier was known but the key did not fit, which is a more
  // precise error than an unsupported algorithm.
  std::optional<SignatureCheckError> last;
  for (const auto* algorithm : algorithms) {
    // For an ECDSA SHA-256 signature by a P-384 key, the P-256 entry passes this test but fails on
    // the key identifier. The loop goes on and ECDSA_P384_SHA256 decides the result.
    if (!std::ranges::equal(algorithm->signature_alg_id, signature_alg_id)) continue;
    auto result = verify_with_algorithm(*algorithm, spki_der, message, signature);
    // Success, a malformed key and a wrong signature all end the search. Going on after them could
    // hide the real reason behind a later mismatch.
    if (result || result.error().kind != Kind::UnsupportedSignatureAlgorithmForPublicKey) {
      return result;
    }
    last = std::move(result.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(error(Kind::UnsupportedSignatureAlgorithm));
}

std::expected<void, TlsError> verify_scheme_signature(const WebPkiSupportedAlgorithms& table,
                                                      SignatureScheme scheme, ByteSpan spki_der,
                                                      ByteSpan message, ByteSpan signature) {
  const auto* entry = table.find(scheme);
  // The scheme comes from the peer, so one that the table lacks is reported as misbehaviour and
  // not as a certificate error.
  if (!entry) {
    return std::unexpected(
        TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme));
  }
  // A key that one algorithm does not take may suit the next (the scheme
  // does not fix the curve); any other failure is final.
  SignatureCheckError last = error(Kind::UnsupportedSignatureAlgorithm);
  for (const auto* algorithm : entry->algorithms) {
    auto result = verify_with_algorithm(*algorithm, spki_der, message, signature);
    if (result) return {};
    if (result.error().kind != Kind::UnsupportedSignatureAlgorithmForPublicKey) {
      return std::unexpected(to_tls_error(result.error()));
    }
    last = std::move(result.error());
  }
  return std::unexpected(to_tls_error(last));
}

}  // namespace tarnix::tls
