/*
 * Signs messages with libcrypto and exports public keys as SubjectPublicKeyInfo DER. Each signing
 * key picks a scheme from those offered and returns a signer that shares its key pair; the signer
 * then calls evp_sign with the digest and padding its scheme needs. Because the key pair is
 * shared, a signer stays usable after its signing key is gone. The public_key methods rebuild the
 * encoding around a fixed algorithm identifier. Private keys are relabelled separately by
 * private_key_der, without being parsed.
 */
#include "tls/provider/signing_key.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/error_scope.hpp"
#include "evp_util.hpp"
#include "signing_keys.hpp"
#include "tls/fault.hpp"
#include "tls/provider/der.hpp"

namespace tarnix::tls {

using SS = SignatureScheme;

// Groups schemes by the type of key they need; the digest and padding play no part. The SHA-1
// schemes are classified here although digest_of has no digest for them. An unlisted scheme gives
// nullopt.
std::optional<SignatureAlgorithm> signature_algorithm_of(SignatureScheme scheme) {
  switch (scheme) {
    case SS::RSA_PKCS1_SHA1:
    case SS::RSA_PKCS1_SHA256:
    case SS::RSA_PKCS1_SHA384:
    case SS::RSA_PKCS1_SHA512:
    case SS::RSA_PSS_SHA256:
    case SS::RSA_PSS_SHA384:
    case SS::RSA_PSS_SHA512:
      return SignatureAlgorithm::RSA;
    case SS::ECDSA_SHA1_Legacy:
    case SS::ECDSA_NISTP256_SHA256:
    case SS::ECDSA_NISTP384_SHA384:
    case SS::ECDSA_NISTP521_SHA512:
      return SignatureAlgorithm::ECDSA;
    case SS::ED25519:
      return SignatureAlgorithm::ED25519;
    case SS::ED448:
      return SignatureAlgorithm::ED448;
    default:
      return std::nullopt;
  }
}

std::string_view debug_name(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::Anonymous:
      return "Anonymous";
    case SignatureAlgorithm::RSA:
      return "RSA";
    case SignatureAlgorithm::DSA:
      return "DSA";
    case SignatureAlgorithm::ECDSA:
      return "ECDSA";
    case SignatureAlgorithm::ED25519:
      return "ED25519";
    case SignatureAlgorithm::ED448:
      return "ED448";
  }
  // Reached for a value outside the cases above, such as a number cast to the enum.
  return "Unknown";
}

namespace detail {
namespace {

constexpr std::uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// Kept apart from the curve identifiers because EcdsaSigningKey::public_key joins the two: 9 bytes
// here and 10 for P-256 give 19 bytes of AlgorithmIdentifier contents.
constexpr std::uint8_t kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kP521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::uint8_t kEd25519[] = {0x06, 0x03, 0x2B, 0x65, 0x70};

TlsError signing_failed() {
  return TlsError::general("signing failed");
}

// SEQUENCE { SEQUENCE { algorithm }, BIT STRING { 0x00, key } }.
base::Bytes subject_public_key_info(base::ByteSpan algorithm, base::ByteSpan key) {
  static constexpr std::uint8_t kNoUnusedBits[] = {0x00};
  return der::wrap(der::kSequence, der::wrap(der::kSequence, algorithm),
                   der::wrap(der::kBitString, kNoUnusedBits, key));
}

// None is for ECDSA and Ed25519, which have no padding to configure.
enum class Padding : std::uint8_t { None, Pkcs1, Pss };

// One signature by libcrypto; md null for Ed25519.
std::expected<base::Bytes, TlsError> evp_sign(EVP_PKEY* key, const EVP_MD* md, Padding padding,
                                              base::ByteSpan message) {
  crypto::ErrorScope mark;
  evp::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by ctx, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return std::unexpected(signing_failed());
  }
  if (padding == Padding::Pss) {
    // Salt as long as the digest, MGF1 with the same digest.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return std::unexpected(signing_failed());
    }
  } else if (padding == Padding::Pkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return std::unexpected(signing_failed());
    }
  }
  std::size_t len = 0;
  // With a null output this call only reports how much room is needed. Nothing is signed until the
  // second call.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::unexpected(signing_failed());
  }
  base::Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
    return std::unexpected(signing_failed());
  }
  // The first length is an upper bound. A DER-encoded ECDSA signature varies in size, for P-256 up
  // to 72 bytes and often 70 or 71, so the unused tail has to be cut off or it would be sent as
  // part of the signature.
  signature.resize(len);
  return signature;
}

// The digest follows from the scheme alone, also for ECDSA, where each scheme here names one
// digest. Null covers the rest; the RSA signing key offers no scheme that ends there.
const EVP_MD* digest_of(SignatureScheme scheme) {
  switch (scheme) {
    case SS::RSA_PKCS1_SHA256:
    case SS::RSA_PSS_SHA256:
    case SS::ECDSA_NISTP256_SHA256:
      return EVP_sha256();
    case SS::RSA_PKCS1_SHA384:
    case SS::RSA_PSS_SHA384:
    case SS::ECDSA_NISTP384_SHA384:
      return EVP_sha384();
    case SS::RSA_PKCS1_SHA512:
    case SS::RSA_PSS_SHA512:
    case SS::ECDSA_NISTP521_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

bool offers(std::span<const SignatureScheme> offered, SignatureScheme scheme) {
  return std::ranges::find(offered, scheme) != offered.end();
}

class RsaSigner final : public Signer {
 public:
  RsaSigner(SharedKeyPair key, SignatureScheme scheme) : key_(std::move(key)), scheme_(scheme) {}
  std::string debug() const override {
    return fmt::format("RsaSigner {{ scheme: {} }}", debug_text(scheme_));
  }
  std::expected<base::Bytes, TlsError> sign(base::ByteSpan message) const override {
    // Whatever is not one of the three PSS schemes is signed with PKCS#1 padding, so a new PSS
    // scheme must be added here as well as in digest_of and kPreference.
    const bool pss = scheme_ == SS::RSA_PSS_SHA256 || scheme_ == SS::RSA_PSS_SHA384 ||
                     scheme_ == SS::RSA_PSS_SHA512;
    return evp_sign(key_.get(), digest_of(scheme_), pss ? Padding::Pss : Padding::Pkcs1, message);
  }
  SignatureScheme scheme() const override { return scheme_; }

 private:
  SharedKeyPair key_;
  SignatureScheme scheme_;
};

class RsaSigningKey final : public SigningKey {
 public:
  explicit RsaSigningKey(SharedKeyPair key) : key_(std::move(key)) {}
  std::string debug() const override { return "RsaSigningKey { algorithm: RSA }"; }
  std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override {
    // The key's own preference, whatever order the server listed them in.
    static constexpr SignatureScheme kPreference[] = {
        SS::RSA_PSS_SHA512,   SS::RSA_PSS_SHA384,   SS::RSA_PSS_SHA256,
        SS::RSA_PKCS1_SHA512, SS::RSA_PKCS1_SHA384, SS::RSA_PKCS1_SHA256,
    };
    for (auto scheme : kPreference) {
      // For an offer of PKCS1_SHA256 followed by PSS_SHA256 the result is PSS_SHA256, which stands
      // earlier in kPreference. The signer receives its own copy of the shared key handle.
      if (offers(offered, scheme)) return std::make_unique<RsaSigner>(key_, scheme);
    }
    // Null means that no offered scheme fits this key; it is not an error by itself.
    return nullptr;
  }
  base::Bytes public_key() const override {
    // libcrypto's own SubjectPublicKeyInfo carries the RSAPublicKey we need;
    // its algorithm may be RSASSA-PSS, ours is always rsaEncryption.
    unsigned char* out = nullptr;
    // Allocates the buffer because out is null. The bytes are copied into spki before the buffer
    // is released, and spki must outlive the views that body and bits take of it.
    const int len = i2d_PUBKEY(key_.get(), &out);
    if (len <= 0) internal_fault("RSA public key encoding failed");
    const base::Bytes spki(out, out + len);
    OPENSSL_free(out);
    auto body = der::single(spki, der::kSequence);
    // If the outer SEQUENCE cannot be read, the reader starts empty and the failure shows up in
    // the bits check below.
    der::Reader reader(body ? *body : base::ByteSpan{});
    reader.expect(der::kSequence);
    auto bits = reader.expect(der::kBitString);
    if (!bits || bits->empty()) internal_fault("RSA public key encoding failed");
    // Drops the unused-bits byte, since subject_public_key_info writes its own. Keeping it would
    // put two in front of the key.
    return subject_public_key_info(kRsaEncryption, bits->subspan(1));
  }
  SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::RSA; }

 private:
  SharedKeyPair key_;
};

class EcdsaSigner final : public Signer {
 public:
  EcdsaSigner(SharedKeyPair key, SignatureScheme scheme) : key_(std::move(key)), scheme_(scheme) {}
  std::string debug() const override {
    return fmt::format("EcdsaSigner {{ scheme: {} }}", debug_text(scheme_));
  }
  // A fresh random nonce each time; the signature is the DER (r, s) pair.
  std::expected<base::Bytes, TlsError> sign(base::ByteSpan message) const override {
    return evp_sign(key_.get(), digest_of(scheme_), Padding::None, message);
  }
  SignatureScheme scheme() const override { return scheme_; }

 private:
  SharedKeyPair key_;
  SignatureScheme scheme_;
};

class EcdsaSigningKey final : public SigningKey {
 public:
  // The scheme must match the key's curve, which is not checked here. It decides both the digest
  // for signing and the curve identifier written by public_key.
  EcdsaSigningKey(SharedKeyPair key, SignatureScheme scheme)
      : key_(std::move(key)), scheme_(scheme) {}
  std::string debug() const override {
    return fmt::format("EcdsaSigningKey {{ scheme: {} }}", debug_text(scheme_));
  }
  // A key on one curve has a single scheme, so there is no preference to apply: either that scheme
  // was offered or the result is null.
  std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override {
    if (!offers(offered, scheme_)) return nullptr;
    return std::make_unique<EcdsaSigner>(key_, scheme_);
  }
  base::Bytes public_key() const override {
    // The point uncompressed: 65, 97 or 133 bytes.
    std::array<std::uint8_t, 133> point{};
    std::size_t len = 0;
    // The buffer fits the largest case, P-521, with one format byte and two coordinates of 66
    // bytes: 1 + 2 * 66 = 133. For smaller curves len gives the part in use, and only that part is
    // encoded.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &len) != 1) {
      internal_fault("EC public key encoding failed");
    }
    // Any scheme other than the P-384 and P-521 ones is labelled P-256, so a new curve needs its
    // own branch here.
    base::ByteSpan curve = scheme_ == SS::ECDSA_NISTP384_SHA384   ? base::ByteSpan(kP384)
                           : scheme_ == SS::ECDSA_NISTP521_SHA512 ? base::ByteSpan(kP521)
                                                                  : base::ByteSpan(kP256);
    base::Bytes algorithm(std::begin(kEcPublicKey), std::end(kEcPublicKey));
    algorithm.insert(algorithm.end(), curve.begin(), curve.end());
    return subject_public_key_info(algorithm, base::ByteSpan(point.data(), len));
  }
  SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ECDSA; }

 private:
  SharedKeyPair key_;
  SignatureScheme scheme_;
};

class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(SharedKeyPair key) : key_(std::move(key)) {}
  std::string debug() const override { return "Ed25519Signer { scheme: ED25519 }"; }
  // Ed25519 signing is deterministic and needs no randomness; libcrypto
  // failing here can only be a broken key or no memory.
  std::expected<base::Bytes, TlsError> sign(base::ByteSpan message) const override {
    // The digest must be null, as libcrypto refuses an Ed25519 signing context with one.
    auto signature = evp_sign(key_.get(), nullptr, Padding::None, message);
    // An Ed25519 signature has a fixed 64 bytes. Unlike the other signers, this one treats a
    // failure as an internal fault and does not return evp_sign's error.
    if (!signature || signature->size() != 64) internal_fault("ED25519 signing failed");
    return signature;
  }
  SignatureScheme scheme() const override { return SS::ED25519; }

 private:
  SharedKeyPair key_;
};

class Ed25519SigningKey final : public SigningKey {
 public:
  explicit Ed25519SigningKey(SharedKeyPair key) : key_(std::move(key)) {}
  std::string debug() const override { return "Ed25519SigningKey { scheme: ED25519 }"; }
  std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override {
    if (!offers(offered, SS::ED25519)) return nullptr;
    return std::make_unique<Ed25519Signer>(key_);
  }
  base::Bytes public_key() const override {
    std::array<std::uint8_t, 32> raw{};
    std::size_t len = raw.size();
    // len goes in as the buffer size and comes back as the bytes written. Anything but 32 would
    // leave part of raw as zeros and encode a wrong key.
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len) != 1 || len != raw.size()) {
      internal_fault("Ed25519 public key encoding failed");
    }
    return subject_public_key_info(kEd25519, raw);
  }
  SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ED25519; }

 private:
  SharedKeyPair key_;
};

}  // namespace

// Takes over the caller's reference: the deleter frees the key when the last copy goes, so the
// caller must not free it or wrap the same reference again.
SharedKeyPair share_key_pair(EVP_PKEY* key) {
  return SharedKeyPair(key, evp::PkeyFree{});
}

std::shared_ptr<const SigningKey> make_rsa_signing_key(SharedKeyPair key) {
  return std::make_shared<RsaSigningKey>(std::move(key));
}
// The caller supplies the scheme because it is taken as given and not derived from the key.
std::shared_ptr<const SigningKey> make_ecdsa_signing_key(SharedKeyPair key,
                                                         SignatureScheme scheme) {
  return std::make_shared<EcdsaSigningKey>(std::move(key), scheme);
}
std::shared_ptr<const SigningKey> make_ed25519_signing_key(SharedKeyPair key) {
  return std::make_shared<Ed25519SigningKey>(std::move(key));
}

}  // namespace detail
// Only the label is translated; the DER bytes are moved across unchanged. Pkcs8 is the starting
// value, so it also applies to a kind without a case below.
PrivateKeyDer private_key_der(crypto::PrivateKey key) {
  PrivateKeyDer::Format format = PrivateKeyDer::Format::Pkcs8;
  switch (key.kind) {
    case crypto::KeyKind::Pkcs1:
      format = PrivateKeyDer::Format::Pkcs1;
      break;
    case crypto::KeyKind::Sec1:
      format = PrivateKeyDer::Format::Sec1;
      break;
    case crypto::KeyKind::Pkcs8:
      break;
  }
  return PrivateKeyDer{format, std::move(key.der)};
}

}  // namespace tarnix::tls
