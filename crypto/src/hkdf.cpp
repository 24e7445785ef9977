#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "crypto/secret.hpp"
#include "error_scope.hpp"

namespace tarnix::crypto {
namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// HMAC is fetched once, and each thread keeps one context per hash with the
// digest already set: naming the digest (or deriving through the provider's
// HKDF, which names it on every call) looks algorithms up in the provider
// tables under a lock each time, a cost every new connection would pay.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

const EVP_MAC_CTX* hmac_template(HkdfHash hash) {
  thread_local std::array<MacCtx, 2> templates;
  MacCtx& slot = templates[hash == HkdfHash::Sha1 ? 0 : 1];
  if (!slot) {
    EVP_MAC* mac = hmac_algorithm();
    if (mac == nullptr) throw std::bad_alloc();
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) throw std::bad_alloc();
    char sha1[] = "SHA1";
    char sha256[] = "SHA256";
    const std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         hash == HkdfHash::Sha1 ? sha1 : sha256, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params.data()) != 1) throw std::bad_alloc();
    slot = std::move(ctx);
  }
  return slot.get();
}

// One HMAC over the concatenation of `parts` under `key`, into `out` (the
// hash length).
void hmac(EVP_MAC_CTX* ctx, base::ByteSpan key, std::initializer_list<base::ByteSpan> parts,
          base::MutableByteSpan out) {
  // HMAC pads a short key with zeros, so the RFC's default salt of
  // hash-length zeros and an empty salt give the same extraction.
  static const std::array<std::uint8_t, 1> kNothing{};
  const std::uint8_t* key_data = key.empty() ? kNothing.data() : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), nullptr) != 1) throw std::bad_alloc();
  for (const base::ByteSpan part : parts)
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) throw std::bad_alloc();
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size())
    throw std::bad_alloc();
}

}  // namespace

std::expected<void, HkdfError> hkdf(HkdfHash hash, base::ByteSpan ikm, base::ByteSpan salt,
                                    base::ByteSpan info, base::MutableByteSpan out) {
  const std::size_t hash_len = hash == HkdfHash::Sha1 ? 20 : 32;
  if (out.empty() || out.size() > 255 * hash_len) return std::unexpected(HkdfError::OutputLength);
  detail::ErrorScope errors;
  MacCtx ctx(EVP_MAC_CTX_dup(hmac_template(hash)));
  if (!ctx) throw std::bad_alloc();

  // Extract, then expand: T(i) = HMAC(PRK, T(i-1) | info | i). Sizes are
  // checked above; only an allocation inside the provider can fail.
  std::array<std::uint8_t, 32> prk{};
  std::array<std::uint8_t, 32> block{};
  const base::MutableByteSpan prk_span(prk.data(), hash_len);
  const base::MutableByteSpan block_span(block.data(), hash_len);
  hmac(ctx.get(), salt, {ikm}, prk_span);
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    const std::array<std::uint8_t, 1> counter{i};
    const base::ByteSpan previous = i == 1 ? base::ByteSpan{} : base::ByteSpan(block_span);
    hmac(ctx.get(), prk_span, {previous, info, counter}, block_span);
    const std::size_t take = std::min(hash_len, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  wipe(prk);
  wipe(block);
  return {};
}

}  // namespace tarnix::crypto
