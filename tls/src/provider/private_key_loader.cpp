// Loading a client-certificate private key: RSA, then ECDSA curve by curve,
// then Ed25519, the first kind that takes the bytes wins.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "crypto/error_scope.hpp"
#include "evp_util.hpp"
#include "signing_keys.hpp"
#include "tls/provider/der.hpp"
#include "tls/provider/signing_key.hpp"

namespace tarnix::tls {
namespace {

using base::ByteSpan;
using Format = PrivateKeyDer::Format;

// Moduli the RSA primitives take.
constexpr int kRsaMinBits = 2048;
constexpr int kRsaMaxBits = 8192;

struct Curve {
  int nid;
  SignatureScheme scheme;
  // INTEGER 0 and the curve's AlgorithmIdentifier: what a SEC1 key needs in
  // front of it to become a PrivateKeyInfo.
  ByteSpan pkcs8_prefix;
};

constexpr std::uint8_t kP256Prefix[] = {0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A,
                                        0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
                                        0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kP384Prefix[] = {0x02, 0x01, 0x00, 0x30, 0x10, 0x06, 0x07,
                                        0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                        0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kP521Prefix[] = {0x02, 0x01, 0x00, 0x30, 0x10, 0x06, 0x07,
                                        0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                        0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

const Curve kP256{NID_X9_62_prime256v1, SignatureScheme::ECDSA_NISTP256_SHA256, kP256Prefix};
const Curve kP384{NID_secp384r1, SignatureScheme::ECDSA_NISTP384_SHA384, kP384Prefix};
const Curve kP521{NID_secp521r1, SignatureScheme::ECDSA_NISTP521_SHA512, kP521Prefix};

constexpr std::uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2B, 0x65, 0x70};

// A PrivateKeyInfo whose algorithm is `algorithm_nid` (and, for EC keys,
// whose curve is `curve_nid`), using every input byte.
evp::PkeyPtr parse_pkcs8(ByteSpan der, int algorithm_nid, int curve_nid = NID_undef) {
  const unsigned char* p = der.data();
  evp::P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) return nullptr;
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(nullptr, nullptr, nullptr, &algorithm, info.get()) != 1) return nullptr;
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, algorithm);
  if (OBJ_obj2nid(oid) != algorithm_nid) return nullptr;
  if (curve_nid != NID_undef &&
      (param_type != V_ASN1_OBJECT ||
       OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != curve_nid)) {
    return nullptr;
  }
  return evp::PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// An RSAPrivateKey, using every input byte.
evp::PkeyPtr parse_pkcs1(ByteSpan der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* data = der.data();
  std::size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &data, &left) == 1;
  OSSL_DECODER_CTX_free(ctx);
  evp::PkeyPtr pkey(key);
  if (!ok || left != 0) return nullptr;
  return pkey;
}

bool rsa_modulus_fits(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  return bits >= kRsaMinBits && bits <= kRsaMaxBits;
}

std::shared_ptr<const SigningKey> load_rsa(const PrivateKeyDer& key, bool accept_pss_keys) {
  evp::PkeyPtr pkey;
  if (key.format == Format::Pkcs1) {
    pkey = parse_pkcs1(key.der.view());
  } else if (key.format == Format::Pkcs8) {
    pkey = parse_pkcs8(key.der.view(), NID_rsaEncryption);
    if (!pkey && accept_pss_keys) pkey = parse_pkcs8(key.der.view(), NID_rsassaPss);
  }
  if (!pkey || !rsa_modulus_fits(pkey.get())) return nullptr;
  return detail::make_rsa_signing_key(detail::share_key_pair(pkey.release()));
}

std::shared_ptr<const SigningKey> load_ecdsa(const PrivateKeyDer& key, const Curve& curve) {
  evp::PkeyPtr pkey;
  if (key.format == Format::Pkcs8) {
    pkey = parse_pkcs8(key.der.view(), NID_X9_62_id_ecPublicKey, curve.nid);
  } else if (key.format == Format::Sec1) {
    // SEQUENCE { INTEGER 0, the curve's AlgorithmIdentifier, OCTET STRING { SEC1 } }.
    crypto::SecretBytes inner(der::wrap(der::kOctetString, key.der.view()));
    crypto::SecretBytes pkcs8(der::wrap(der::kSequence, curve.pkcs8_prefix, inner.view()));
    pkey = parse_pkcs8(pkcs8.view(), NID_X9_62_id_ecPublicKey, curve.nid);
  }
  if (!pkey) return nullptr;
  // libcrypto takes the curve from the ECPrivateKey's own parameters when
  // it has them, whatever the PrivateKeyInfo said: a P-384 SEC1 key under
  // the P-256 prefix would otherwise pass as a P-256 key.
  char group[32] = {};
  if (EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, nullptr) != 1 ||
      OBJ_sn2nid(group) != curve.nid) {
    return nullptr;
  }
  // The SubjectPublicKeyInfo carries the point uncompressed, whatever form
  // the private key held it in.
  if (EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1) {
    return nullptr;
  }
  return detail::make_ecdsa_signing_key(detail::share_key_pair(pkey.release()), curve.scheme);
}

// OneAsymmetricKey version 1 (no public key) or version 2 (with one):
// SEQUENCE { INTEGER v, SEQUENCE { id-Ed25519 }, OCTET STRING { OCTET STRING
// seed }, [0] attributes OPTIONAL, [1] publicKey OPTIONAL }.
std::shared_ptr<const SigningKey> load_ed25519(const PrivateKeyDer& key) {
  if (key.format != Format::Pkcs8) return nullptr;
  auto body = der::single(key.der.view(), der::kSequence);
  if (!body) return nullptr;
  der::Reader reader(*body);
  auto version = reader.expect(der::kInteger);
  auto algorithm = reader.expect(der::kSequence);
  auto wrapped = reader.expect(der::kOctetString);
  if (!version || version->size() != 1 || (*version)[0] > 1) return nullptr;
  if (!algorithm || !std::ranges::equal(*algorithm, kEd25519Oid) || !wrapped) return nullptr;
  auto seed = der::single(*wrapped, der::kOctetString);
  if (!seed || seed->size() != 32) return nullptr;
  if (reader.peek_tag() == 0xA0) reader.next();  // attributes play no part in signing
  std::optional<ByteSpan> embedded;
  if (reader.peek_tag() == 0x81) {
    embedded = reader.expect(0x81);
    // A BIT STRING: no unused bits, then the 32-byte key.
    if (!embedded || embedded->size() != 33 || (*embedded)[0] != 0) return nullptr;
    embedded = embedded->subspan(1);
  }
  if (!reader.empty()) return nullptr;
  // Version 1 has no public key field; version 2 exists to carry one.
  if (((*version)[0] == 1) != embedded.has_value()) return nullptr;

  evp::PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  if (!pkey) return nullptr;
  if (embedded) {
    std::array<std::uint8_t, 32> derived{};
    std::size_t len = derived.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &len) != 1 ||
        len != derived.size() || !std::ranges::equal(derived, *embedded)) {
      return nullptr;
    }
  }
  return detail::make_ed25519_signing_key(detail::share_key_pair(pkey.release()));
}

class LibcryptoKeyProvider final : public KeyProvider {
 public:
  explicit LibcryptoKeyProvider(bool aws_lc) : aws_lc_(aws_lc) {}

  std::string debug() const override { return aws_lc_ ? "AwsLcKeyProvider" : "DefaultKeyProvider"; }

  std::expected<std::shared_ptr<const SigningKey>, TlsError> load_private_key(
      PrivateKeyDer key) const override {
    crypto::ErrorScope mark;
    if (auto rsa = load_rsa(key, aws_lc_)) return rsa;
    if (auto ecdsa = load_ecdsa(key, kP256)) return ecdsa;
    if (auto ecdsa = load_ecdsa(key, kP384)) return ecdsa;
    if (aws_lc_) {
      if (auto ecdsa = load_ecdsa(key, kP521)) return ecdsa;
    }
    if (auto ed25519 = load_ed25519(key)) return ed25519;
    return std::unexpected(
        TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));
  }

  bool fips() const override { return false; }

 private:
  bool aws_lc_;
};

}  // namespace

std::shared_ptr<const KeyProvider> default_key_provider() {
  static const auto provider = std::make_shared<const LibcryptoKeyProvider>(false);
  return provider;
}

std::shared_ptr<const KeyProvider> aws_lc_key_provider() {
  static const auto provider = std::make_shared<const LibcryptoKeyProvider>(true);
  return provider;
}

}  // namespace tarnix::tls
