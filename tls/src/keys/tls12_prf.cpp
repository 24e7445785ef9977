// The TLS 1.2 PRF (RFC 5246 section 5) in its two forms: P_hash composed from
// the provider's HMAC, and libcrypto's own TLS1-PRF key derivation for the
// aws-lc provider.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "crypto/error_scope.hpp"
#include "tls/fault.hpp"
#include "tls/keys/tls12_secrets.hpp"

namespace tarnix::tls {

// Fills out with HMAC(secret, A(i) ‖ label ‖ seed) for i = 1, 2 and so on, cutting the last block
// to fit. With 32-byte tags a 48-byte request takes 32 bytes from the first round and 16 from the
// second.
void prf_p_hash(const HmacProvider& hmac, base::ByteSpan secret, std::string_view label,
                base::ByteSpan seed, base::MutableByteSpan out) {
  const HmacKey key = hmac.with_key(secret);
  const base::ByteSpan label_bytes = base::as_bytes(label);
  // A(1) = HMAC(secret, label ‖ seed); each assignment wipes the A before it.
  HmacTag a = key.sign_concat(label_bytes, {}, seed);
  while (!out.empty()) {
    const std::array<base::ByteSpan, 1> middle{label_bytes};
    const HmacTag p = key.sign_concat(a.view(), middle, seed);
    const std::size_t take = std::min(out.size(), p.size());
    std::copy_n(p.view().begin(), take, out.begin());
    out = out.subspan(take);
    // A(i+1) = HMAC(secret, A(i)), needed only while output remains, so the last round skips this
    // HMAC.
    if (!out.empty()) a = key.sign(a.view());
  }
}

namespace {

// Both PRF classes share this: it finishes the key exchange, then runs the caller's own for_secret
// on the shared secret. If the exchange fails, out is left untouched and the exchange's error is
// returned.
std::expected<void, TlsError> master_secret_from_exchange(
    const Tls12Prf& prf, Tls12MasterSecret& out, std::unique_ptr<ActiveKeyExchange> exchange,
    base::ByteSpan peer_pub_key, std::string_view label, base::ByteSpan seed) {
  auto shared =
      std::move(*exchange).complete_for_tls_version(peer_pub_key, ProtocolVersion::TLSv1_2);
  // The rvalue call above leaves the pointer owning the object, so this reset is what destroys the
  // exchange, before the PRF runs and on the failure path as well.
  exchange.reset();
  if (!shared) return std::unexpected(std::move(shared.error()));
  prf.for_secret(out.bytes_mut(), shared->secret_bytes(), label, seed);
  return {};
}

class HmacPrf final : public Tls12Prf {
 public:
  constexpr explicit HmacPrf(const HmacProvider& hmac) : hmac_(&hmac) {}

  std::expected<void, TlsError> for_key_exchange(Tls12MasterSecret& out,
                                                 std::unique_ptr<ActiveKeyExchange> exchange,
                                                 base::ByteSpan peer_pub_key,
                                                 std::string_view label,
                                                 base::ByteSpan seed) const override {
    return master_secret_from_exchange(*this, out, std::move(exchange), peer_pub_key, label, seed);
  }
  void for_secret(base::MutableByteSpan out, base::ByteSpan secret, std::string_view label,
                  base::ByteSpan seed) const override {
    prf_p_hash(*hmac_, secret, label, seed, out);
  }

 private:
  const HmacProvider* hmac_;
};

// libcrypto's TLS1-PRF; it joins several seed parameters in order, so the
// label and the seed go in as two.
class LibcryptoPrf final : public Tls12Prf {
 public:
  constexpr explicit LibcryptoPrf(const char* digest) : digest_(digest) {}

  std::expected<void, TlsError> for_key_exchange(Tls12MasterSecret& out,
                                                 std::unique_ptr<ActiveKeyExchange> exchange,
                                                 base::ByteSpan peer_pub_key,
                                                 std::string_view label,
                                                 base::ByteSpan seed) const override {
    return master_secret_from_exchange(*this, out, std::move(exchange), peer_pub_key, label, seed);
  }
  void for_secret(base::MutableByteSpan out, base::ByteSpan secret, std::string_view label,
                  base::ByteSpan seed) const override {
    // for_secret returns nothing, so an empty secret or a libcrypto failure cannot be reported to
    // the caller and stops the process instead.
    if (secret.empty()) internal_fault("the TLS 1.2 PRF was given an empty secret");
    crypto::ErrorScope scope;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the KDF, so this one can be dropped at once. Freeing
    // null does nothing, which covers a failed fetch.
    EVP_KDF_free(kdf);
    if (!ctx) internal_fault("libcrypto has no TLS1-PRF");
    // The array only points at the digest name, secret, label and seed, so all four must stay
    // alive until the derive call returns. The casts serve the C signatures; the derivation only
    // reads these buffers. A size of 0 for the digest name makes libcrypto measure it with strlen.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED,
                                          const_cast<std::uint8_t*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is tested, so success and failure both release the context and the
    // secret copied into it.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) internal_fault("libcrypto's TLS1-PRF failed");
  }

 private:
  const char* digest_;
};

const HmacPrf kHmacPrfSha256{kHmacSha256};
const HmacPrf kHmacPrfSha384{kHmacSha384};
const LibcryptoPrf kLibcryptoPrfSha256{"SHA256"};
const LibcryptoPrf kLibcryptoPrfSha384{"SHA384"};

}  // namespace

// A hash other than Sha384 gets the SHA-256 form. The result refers to a static object, so callers
// may keep the reference.
const Tls12Prf& tls12_prf_hmac(HashAlgorithm hash) {
  return hash == HashAlgorithm::Sha384 ? static_cast<const Tls12Prf&>(kHmacPrfSha384)
                                       : kHmacPrfSha256;
}

const Tls12Prf& tls12_prf_aws_lc(HashAlgorithm hash) {
  return hash == HashAlgorithm::Sha384 ? static_cast<const Tls12Prf&>(kLibcryptoPrfSha384)
                                       : kLibcryptoPrfSha256;
}

}  // namespace tarnix::tls
