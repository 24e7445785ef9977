// The Diffie-Hellman KEMs of HPKE over libcrypto: DHKEM(X25519, HKDF-SHA256)
// and DHKEM(P-256, HKDF-SHA256), with key generation, DeriveKeyPair, Encap
// and Decap.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "crypto/error_scope.hpp"
#include "hpke_internal.hpp"

namespace tarnix::crypto {
namespace hpke_detail {
namespace {

// Both KEMs use HKDF-SHA256 and a 32-byte shared secret and private key.
constexpr HpkeKdf kKemKdf = HpkeKdf::HkdfSha256;
constexpr std::size_t kSecretLen = 32;
// One form byte, then the x and y coordinates of 32 bytes each.
constexpr std::size_t kP256PointLen = 65;

// These deleters tie libcrypto objects to unique_ptr, so that each early return below releases
// what was made so far.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
// Clears the number before freeing it, because the one held this way is a private scalar.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// The selection says whether params describe a public key or a whole pair. The new key keeps its
// own copy of the values, so the caller may release params afterwards. Any failure gives null.
PkeyPtr from_params(const char* type, int selection, OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
    return nullptr;
  return PkeyPtr(key);
}

// Returns null for an encoding it refuses, which the callers report as InvalidKey. For X25519 only
// the length is checked here; a point that leads to an all-zero secret is caught in agree().
PkeyPtr public_key(HpkeKem kem, base::ByteSpan bytes) {
  ErrorScope mark;
  if (kem == HpkeKem::X25519HkdfSha256) {
    if (bytes.size() != kSecretLen) return nullptr;
    return PkeyPtr(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  }
  // Only the uncompressed form is a serialised P-256 key; decoding it checks
  // that the point lies on the curve.
  if (bytes.size() != kP256PointLen || bytes[0] != 0x04) return nullptr;
  // A writable array, because the OSSL_PARAM constructor takes a non-const pointer. The length of
  // 0 passed with it makes libcrypto measure the string.
  char group[] = "P-256";
  // The entries only point at group and bytes, so both must live until from_params() returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end(),
  };
  return from_params("EC", EVP_PKEY_PUBLIC_KEY, params);
}

// priv * G, uncompressed; empty when the scalar is 0 or not below the order.
base::Bytes p256_public_point(const BIGNUM& scalar) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return {};
  // The valid range is 1 to order - 1. hpke_derive_key_pair() relies on this test to reject
  // candidates.
  if (BN_is_zero(&scalar) || BN_cmp(&scalar, EC_GROUP_get0_order(group.get())) >= 0) return {};
  PointPtr point(EC_POINT_new(group.get()));
  base::Bytes out(kP256PointLen);
  // EC_POINT_point2oct returns the number of bytes written, so anything other than 65 counts as
  // failure.
  if (!point || EC_POINT_mul(group.get(), point.get(), &scalar, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), nullptr) != out.size())
    return {};
  return out;
}

// The public half is kept in serialised form because the KEM context and enc need its bytes, not a
// key object.
struct PrivateKey {
  PkeyPtr key;
  base::Bytes public_key;
};

// Computes the public half from the private bytes, so the two always belong together. kem_encap()
// thus depends only on the private half of the pair it is given.
std::expected<PrivateKey, HpkeError> private_key(HpkeKem kem, base::ByteSpan bytes) {
  ErrorScope mark;
  if (bytes.size() != kSecretLen) return std::unexpected(HpkeError::InvalidKey);
  if (kem == HpkeKem::X25519HkdfSha256) {
    // Any 32 bytes make an X25519 private key, since the bits the curve fixes are set during the
    // computation. Rejection by value happens only on the P-256 path.
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
    base::Bytes pub(kSecretLen);
    // Holds the buffer size going in and the written length coming out, hence the check
    // afterwards.
    std::size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
      return std::unexpected(HpkeError::InvalidKey);
    return PrivateKey{std::move(key), std::move(pub)};
  }
  // Reads the bytes as a big-endian number; leading zero bytes are allowed.
  BnPtr scalar(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!scalar) return std::unexpected(HpkeError::InvalidKey);
  base::Bytes pub = p256_public_point(*scalar);
  if (pub.empty()) return std::unexpected(HpkeError::InvalidKey);
  // The builder is used because an integer in an OSSL_PARAM is stored in native byte order, which
  // push_BN takes care of. It refers to scalar and pub until OSSL_PARAM_BLD_to_param() has run, so
  // both must outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1)
    return std::unexpected(HpkeError::InvalidKey);
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyPtr key = params ? from_params("EC", EVP_PKEY_KEYPAIR, params.get()) : nullptr;
  if (!key) return std::unexpected(HpkeError::InvalidKey);
  return PrivateKey{std::move(key), std::move(pub)};
}

// DH(sk, pk): the X25519 output or the P-256 x-coordinate; an all-zero
// result is refused as RFC 9180 section 7.1.4 asks.
std::expected<SecretBytes, HpkeError> agree(EVP_PKEY* own, EVP_PKEY* peer) {
  ErrorScope mark;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 0;
  // The 0 turns off libcrypto's extra validation of the peer, which public_key() has already
  // decoded. The derive call with a null buffer only asks for the output size.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::unexpected(HpkeError::InvalidKey);
  base::Bytes secret(len);
  // The second call does the derivation and updates len. A failed call may have written part of
  // the secret, so the buffer is wiped before leaving.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kSecretLen) {
    wipe(secret);
    return std::unexpected(HpkeError::InvalidKey);
  }
  SecretBytes result(std::move(secret));
  if (std::ranges::all_of(result.view(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(HpkeError::InvalidKey);
  return result;
}

// Turns the raw Diffie-Hellman output into the shared secret. The kem_context ties it to both
// public keys, and the KEM suite id keeps these derivations apart from those of the key schedule,
// which use the HPKE id.
SecretBytes extract_and_expand(HpkeKem kem, base::ByteSpan dh, base::ByteSpan kem_context) {
  const base::Bytes suite_id = kem_suite_id(kem);
  const SecretBytes prk = labeled_extract(kKemKdf, suite_id, {}, "eae_prk", dh);
  return labeled_expand(kKemKdf, suite_id, prk.view(), "shared_secret", kem_context, kSecretLen);
}

}  // namespace

std::expected<Encapsulation, HpkeError> kem_encap(HpkeKem kem, base::ByteSpan recipient_public,
                                                  const HpkeKeyPair& ephemeral) {
  PkeyPtr peer = public_key(kem, recipient_public);
  if (!peer) return std::unexpected(HpkeError::InvalidKey);
  auto own = private_key(kem, ephemeral.private_key.view());
  if (!own) return std::unexpected(own.error());
  auto dh = agree(own->key.get(), peer.get());
  if (!dh) return std::unexpected(dh.error());
  // The order is enc, then the recipient's public key. kem_decap() must build exactly the same
  // bytes, or the two sides get different secrets without an error.
  base::Bytes kem_context = own->public_key;
  kem_context.insert(kem_context.end(), recipient_public.begin(), recipient_public.end());
  return Encapsulation{extract_and_expand(kem, dh->view(), kem_context), own->public_key};
}

// Mirrors kem_encap(): the sender's enc plays the peer, and the same Diffie-Hellman value comes
// out of the opposite halves.
std::expected<SecretBytes, HpkeError> kem_decap(HpkeKem kem, base::ByteSpan enc,
                                                base::ByteSpan recipient_private) {
  PkeyPtr peer = public_key(kem, enc);
  if (!peer) return std::unexpected(HpkeError::InvalidKey);
  auto own = private_key(kem, recipient_private);
  if (!own) return std::unexpected(own.error());
  auto dh = agree(own->key.get(), peer.get());
  if (!dh) return std::unexpected(dh.error());
  base::Bytes kem_context(enc.begin(), enc.end());
  // The recipient's public key is recomputed from the private one, so callers need not pass it.
  kem_context.insert(kem_context.end(), own->public_key.begin(), own->public_key.end());
  return extract_and_expand(kem, dh->view(), kem_context);
}

}  // namespace hpke_detail

using namespace hpke_detail;

// Anything other than X25519 is taken as P-256, so the KEM should be checked beforehand: 32 bytes
// for the one, 65 for the other.
std::size_t hpke_enc_size(HpkeKem kem) {
  return kem == HpkeKem::X25519HkdfSha256 ? kSecretLen : kP256PointLen;
}

// Deterministic: the same ikm and KEM give the same pair, so ikm must be as secret as the private
// key itself.
std::expected<HpkeKeyPair, HpkeError> hpke_derive_key_pair(HpkeKem kem, base::ByteSpan ikm) {
  const base::Bytes suite_id = kem_suite_id(kem);
  const SecretBytes prk = labeled_extract(kKemKdf, suite_id, {}, "dkp_prk", ikm);
  if (kem == HpkeKem::X25519HkdfSha256) {
    SecretBytes sk = labeled_expand(kKemKdf, suite_id, prk.view(), "sk", {}, kSecretLen);
    auto key = private_key(kem, sk.view());
    if (!key) return std::unexpected(key.error());
    return HpkeKeyPair{std::move(sk), std::move(key->public_key)};
  }
  // Rejection sampling: the first candidate that is a valid scalar (the
  // P-256 bitmask is 0xff, so candidates are taken as they come).
  for (unsigned counter = 0; counter < 256; ++counter) {
    const std::uint8_t counter_byte = static_cast<std::uint8_t>(counter);
    // The counter byte is the only input that changes between tries. P-256's order is so close to
    // 2^256 that a candidate is rejected about once in 2^32, and the first one nearly always
    // serves.
    SecretBytes candidate = labeled_expand(kKemKdf, suite_id, prk.view(), "candidate",
                                           base::ByteSpan(&counter_byte, 1), kSecretLen);
    if (auto key = private_key(kem, candidate.view()))
      return HpkeKeyPair{std::move(candidate), std::move(key->public_key)};
  }
  return std::unexpected(HpkeError::InvalidKey);
}

// Random bytes are not used as the key directly but pass through hpke_derive_key_pair(), which
// deals with the range of P-256 scalars.
std::expected<HpkeKeyPair, HpkeError> hpke_generate_key_pair(HpkeKem kem) {
  base::Bytes ikm(kSecretLen);
  ErrorScope mark;
  if (RAND_bytes_ex(nullptr, ikm.data(), ikm.size(), 0) != 1)
    return std::unexpected(HpkeError::RandomFailure);
  auto pair = hpke_derive_key_pair(kem, ikm);
  // Runs whether or not the derivation succeeded, because ikm alone is enough to rebuild the
  // private key.
  wipe(ikm);
  return pair;
}

}  // namespace tarnix::crypto
