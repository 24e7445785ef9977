// Signature verification algorithms: which public keys and which signature
// encodings each one takes, and the providers' tables of them. The handshake
// signature checks and the certificate verifier both verify through these.
//
// Keys are given as SubjectPublicKeyInfo DER (or taken from a parsed
// certificate); an algorithm only accepts a key whose AlgorithmIdentifier is
// exactly its own, so a P-256 key never reaches a P-384 algorithm and an RSA
// key never an ECDSA one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/error/tls_error.hpp"

struct x509_st;

namespace tarnix::tls {

// Why a signature check failed, before it becomes a TlsError.
struct SignatureCheckError {
  enum class Kind : std::uint8_t {
    BadEncoding,                                // the key or certificate is not DER we can read
    InvalidSignatureForPublicKey,               // the signature does not verify
    UnsupportedSignatureAlgorithm,              // no algorithm to try
    UnsupportedSignatureAlgorithmForPublicKey,  // the algorithm does not take this kind of key
  };
  Kind kind;
  // For UnsupportedSignatureAlgorithmForPublicKey: the algorithm's signature
  // identifier and the key's AlgorithmIdentifier contents.
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;

  friend bool operator==(const SignatureCheckError&, const SignatureCheckError&) = default;
};

// InvalidCertificate with BadEncoding, BadSignature, UnsupportedSignatureAlgorithm
// or UnsupportedSignatureAlgorithmForPublicKeyContext.
TlsError to_tls_error(const SignatureCheckError& error);

enum class VerifyDigest : std::uint8_t { None, Sha256, Sha384, Sha512 };
enum class VerifyPrimitive : std::uint8_t { Ecdsa, Ed25519, RsaPss, RsaPkcs1 };

// A static description of one algorithm.
struct SignatureVerificationAlgorithm {
  std::string_view name;
  // DER contents (without the SEQUENCE header) of the AlgorithmIdentifiers.
  base::ByteSpan public_key_alg_id;
  base::ByteSpan signature_alg_id;
  VerifyPrimitive primitive;
  VerifyDigest digest;

  // `public_key` is the contents of the SubjectPublicKeyInfo's BIT STRING
  // after its unused-bits byte: the RSAPublicKey DER, the uncompressed EC
  // point or the raw Ed25519 key. RSA moduli must have 2048 to 8192 bits.
  std::expected<void, SignatureCheckError> verify_signature(base::ByteSpan public_key,
                                                            base::ByteSpan message,
                                                            base::ByteSpan signature) const;
  // No algorithm of this build is a FIPS one, whichever provider lists it.
  bool fips() const { return false; }
  std::string debug() const;
};

// The algorithms, by name.
extern const SignatureVerificationAlgorithm ECDSA_P256_SHA256;
extern const SignatureVerificationAlgorithm ECDSA_P256_SHA384;
extern const SignatureVerificationAlgorithm ECDSA_P256_SHA512;
extern const SignatureVerificationAlgorithm ECDSA_P384_SHA256;
extern const SignatureVerificationAlgorithm ECDSA_P384_SHA384;
extern const SignatureVerificationAlgorithm ECDSA_P384_SHA512;
extern const SignatureVerificationAlgorithm ECDSA_P521_SHA256;
extern const SignatureVerificationAlgorithm ECDSA_P521_SHA384;
extern const SignatureVerificationAlgorithm ECDSA_P521_SHA512;
extern const SignatureVerificationAlgorithm ED25519;
extern const SignatureVerificationAlgorithm RSA_PSS_2048_8192_SHA256;
extern const SignatureVerificationAlgorithm RSA_PSS_2048_8192_SHA384;
extern const SignatureVerificationAlgorithm RSA_PSS_2048_8192_SHA512;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA256;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA384;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA512;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS;
extern const SignatureVerificationAlgorithm RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS;

using AlgorithmList = std::span<const SignatureVerificationAlgorithm* const>;

// The algorithms that may check a handshake signature of one scheme, tried
// in order (more than one where the scheme does not fix the key's curve).
struct SignatureSchemeMapping {
  SignatureScheme scheme;
  AlgorithmList algorithms;
};

// A provider's table: `all` for certificate-chain signatures, `mapping` for
// handshake signatures (in the order the client advertises the schemes).
struct WebPkiSupportedAlgorithms {
  AlgorithmList all;
  std::span<const SignatureSchemeMapping> mapping;

  // The entry for the scheme; an unknown scheme matches only its own number.
  const SignatureSchemeMapping* find(SignatureScheme scheme) const;
  // "WebPkiSupportedAlgorithms { all: [ .. ], mapping: [ECDSA_NISTP384_SHA384, ...] }".
  std::string debug() const;
};

// The primary provider's table (14 algorithms, 9 schemes) and the aws-lc
// provider's (19 algorithms, 10 schemes).
const WebPkiSupportedAlgorithms& default_signature_verification_algorithms();
const WebPkiSupportedAlgorithms& aws_lc_signature_verification_algorithms();

// A SubjectPublicKeyInfo taken apart: its AlgorithmIdentifier's contents and
// the key bytes after the BIT STRING's unused-bits byte (which must be 0).
struct SubjectPublicKeyInfo {
  base::ByteSpan algorithm_id;
  base::ByteSpan public_key;
};
std::expected<SubjectPublicKeyInfo, SignatureCheckError> parse_subject_public_key_info(
    base::ByteSpan spki_der);

// The certificate's SubjectPublicKeyInfo DER.
std::expected<base::Bytes, SignatureCheckError> subject_public_key_info_of(const x509_st* cert);
// The same from a DER certificate, which must parse as a whole.
std::expected<base::Bytes, SignatureCheckError> subject_public_key_info_of_der(
    base::ByteSpan cert_der);

// Verifies with one algorithm against a SubjectPublicKeyInfo; a key of
// another kind is UnsupportedSignatureAlgorithmForPublicKey.
std::expected<void, SignatureCheckError> verify_with_algorithm(
    const SignatureVerificationAlgorithm& algorithm, base::ByteSpan spki_der,
    base::ByteSpan message, base::ByteSpan signature);

// A signature inside a certificate chain: `signature_alg_id` is the
// contents of the signed object's signatureAlgorithm, `signature` the
// signatureValue's bits. Every algorithm of the list with that identifier is
// tried until one takes the key. None has it: UnsupportedSignatureAlgorithm;
// none takes the key: UnsupportedSignatureAlgorithmForPublicKey.
std::expected<void, SignatureCheckError> verify_certificate_signature(
    AlgorithmList algorithms, base::ByteSpan signature_alg_id, base::ByteSpan spki_der,
    base::ByteSpan message, base::ByteSpan signature);

// A signature of the scheme over the message by the key: the scheme's
// algorithms are tried in order until one takes the key. A scheme the table
// does not map is PeerMisbehaved SignedHandshakeWithUnadvertisedSigScheme;
// check failures are InvalidCertificate (BadSignature and so on).
std::expected<void, TlsError> verify_scheme_signature(const WebPkiSupportedAlgorithms& table,
                                                      SignatureScheme scheme,
                                                      base::ByteSpan spki_der,
                                                      base::ByteSpan message,
                                                      base::ByteSpan signature);

}  // namespace tarnix::tls
