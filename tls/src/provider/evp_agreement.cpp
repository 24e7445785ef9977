#include "evp_agreement.hpp"

#include <openssl/core_names.h>

#include "crypto/error_scope.hpp"
#include "tls/fault.hpp"

namespace tarnix::tls::detail {
namespace {

const char* curve_name(Curve curve) {
  return curve == Curve::P256 ? "P-256" : "P-384";
}

std::size_t point_size(Curve curve) {
  switch (curve) {
    case Curve::X25519:
      return 32;
    case Curve::P256:
      return 65;
    case Curve::P384:
      return 97;
  }
  return 0;
}

}  // namespace

evp::PkeyPtr generate_key(Curve curve) {
  crypto::ErrorScope mark;
  if (curve == Curve::X25519) return evp::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  return evp::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(curve)));
}

base::Bytes public_key_bytes(const evp::PkeyPtr& key, Curve curve) {
  base::Bytes out(point_size(curve));
  std::size_t len = out.size();
  bool ok = curve == Curve::X25519
                ? EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1
                : EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                  out.data(), out.size(), &len) == 1;
  // A key we generated always has a public value of the curve's size (EC keys
  // encode uncompressed unless told otherwise).
  if (!ok || len != out.size()) internal_fault("cannot read the public key of a generated key");
  return out;
}

evp::PkeyPtr peer_key(Curve curve, base::ByteSpan peer) {
  crypto::ErrorScope mark;
  if (curve == Curve::X25519) {
    if (peer.size() != 32) return nullptr;
    return evp::PkeyPtr(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  }
  return evp::ec_public_key(curve_name(curve), peer);
}

std::optional<crypto::SecretBytes> agree(const evp::PkeyPtr& own, const evp::PkeyPtr& peer) {
  crypto::ErrorScope mark;
  evp::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t len = 0;
  // No second check of the peer's key: decoding it already put the point on
  // the curve, and P-256 and P-384 have prime order, so every point on them
  // other than infinity (which has no uncompressed form) is in the group.
  // The full check would cost one more scalar multiplication.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return std::nullopt;
  base::Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    crypto::wipe(secret);
    return std::nullopt;
  }
  secret.resize(len);
  return crypto::SecretBytes(std::move(secret));
}

evp::PkeyPtr x25519_private_key(std::span<const std::uint8_t, 32> private_key) {
  evp::PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                private_key.size()));
  if (!key) internal_fault("out of memory making an X25519 key");
  return key;
}

std::array<std::uint8_t, 32> x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  std::array<std::uint8_t, 32> out{};
  auto key = x25519_private_key(private_key);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    internal_fault("cannot read an X25519 public key");
  return out;
}

std::optional<crypto::SecretBytes> x25519(std::span<const std::uint8_t, 32> private_key,
                                          std::span<const std::uint8_t, 32> peer) {
  auto own = x25519_private_key(private_key);
  auto other = peer_key(Curve::X25519, peer);
  if (!other) internal_fault("out of memory making an X25519 key");
  return agree(own, other);
}

}  // namespace tarnix::tls::detail
