#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/error_scope.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto {
namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

constexpr std::size_t kHashCount = 3;

std::size_t hash_index(HkdfHash hash) {
  return static_cast<std::size_t>(hash);
}

// HMAC is fetched once, and each thread keeps one context per hash with the
// digest already set: naming the digest (or deriving through the provider's
// HKDF, which names it on every call) looks algorithms up in the provider
// tables under a lock each time, a cost every new connection would pay.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

const EVP_MAC_CTX* hmac_template(HkdfHash hash) {
  thread_local std::array<MacCtx, kHashCount> templates;
  MacCtx& slot = templates[hash_index(hash)];
  if (!slot) {
    EVP_MAC* mac = hmac_algorithm();
    if (mac == nullptr) throw std::bad_alloc();
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) throw std::bad_alloc();
    std::array<char, 8> name{};
    const char* text = hash == HkdfHash::Sha1     ? "SHA1"
                       : hash == HkdfHash::Sha256 ? "SHA256"
                                                  : "SHA384";
    std::strncpy(name.data(), text, name.size() - 1);
    const std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params.data()) != 1) throw std::bad_alloc();
    slot = std::move(ctx);
  }
  return slot.get();
}

MacCtx new_context(HkdfHash hash) {
  MacCtx ctx(EVP_MAC_CTX_dup(hmac_template(hash)));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// The steps of one HMAC under a key. Sizes are the callers' to check; only an
// allocation inside the provider can fail.
void mac_start(EVP_MAC_CTX* ctx, base::ByteSpan key) {
  // HMAC pads a short key with zeros, so the RFC's default salt of
  // hash-length zeros and an empty salt give the same extraction.
  static const std::array<std::uint8_t, 1> kNothing{};
  const std::uint8_t* key_data = key.empty() ? kNothing.data() : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), nullptr) != 1) throw std::bad_alloc();
}

void mac_update(EVP_MAC_CTX* ctx, base::ByteSpan part) {
  if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) throw std::bad_alloc();
}

// Writes exactly out.size() bytes, the hash length.
void mac_finish(EVP_MAC_CTX* ctx, base::MutableByteSpan out) {
  std::size_t written = 0;
  if (EVP_MAC_final(ctx, out.data(), &written, out.size()) != 1 || written != out.size())
    throw std::bad_alloc();
}

void hmac_with(EVP_MAC_CTX* ctx, base::ByteSpan key, std::span<const base::ByteSpan> parts,
               base::MutableByteSpan out) {
  mac_start(ctx, key);
  for (const base::ByteSpan part : parts)
    mac_update(ctx, part);
  mac_finish(ctx, out);
}

// T(i) = HMAC(PRK, T(i-1) | info | i), concatenated into out.
void expand_with(EVP_MAC_CTX* ctx, std::size_t hash_len, base::ByteSpan prk,
                 std::span<const base::ByteSpan> info, base::MutableByteSpan out) {
  std::array<std::uint8_t, kHmacMaxLen> block{};
  const base::MutableByteSpan block_span(block.data(), hash_len);
  std::size_t done = 0;
  for (unsigned i = 1; done < out.size(); ++i) {
    const std::array<std::uint8_t, 1> counter{static_cast<std::uint8_t>(i)};
    mac_start(ctx, prk);
    if (i > 1) mac_update(ctx, block_span);
    for (const base::ByteSpan piece : info)
      mac_update(ctx, piece);
    mac_update(ctx, counter);
    mac_finish(ctx, block_span);
    const std::size_t take = std::min(hash_len, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  wipe(block);
}

}  // namespace

std::size_t hkdf_hash_len(HkdfHash hash) {
  switch (hash) {
    case HkdfHash::Sha1:
      return 20;
    case HkdfHash::Sha256:
      return 32;
    case HkdfHash::Sha384:
      return 48;
  }
  return 32;
}

void hmac(HkdfHash hash, base::ByteSpan key, std::span<const base::ByteSpan> parts,
          base::MutableByteSpan out) {
  ErrorScope errors;
  MacCtx ctx = new_context(hash);
  hmac_with(ctx.get(), key, parts, out.first(hkdf_hash_len(hash)));
}

void hkdf_extract(HkdfHash hash, base::ByteSpan salt, base::ByteSpan ikm,
                  base::MutableByteSpan prk) {
  hmac(hash, salt, std::array{ikm}, prk);
}

std::expected<void, HkdfError> hkdf_expand(HkdfHash hash, base::ByteSpan prk,
                                           std::span<const base::ByteSpan> info,
                                           base::MutableByteSpan out) {
  const std::size_t hash_len = hkdf_hash_len(hash);
  if (out.size() > 255 * hash_len) return std::unexpected(HkdfError::OutputLength);
  if (out.empty()) return {};
  ErrorScope errors;
  MacCtx ctx = new_context(hash);
  expand_with(ctx.get(), hash_len, prk, info, out);
  return {};
}

std::expected<void, HkdfError> hkdf(HkdfHash hash, base::ByteSpan ikm, base::ByteSpan salt,
                                    base::ByteSpan info, base::MutableByteSpan out) {
  const std::size_t hash_len = hkdf_hash_len(hash);
  if (out.empty() || out.size() > 255 * hash_len) return std::unexpected(HkdfError::OutputLength);
  ErrorScope errors;
  MacCtx ctx = new_context(hash);
  std::array<std::uint8_t, kHmacMaxLen> prk{};
  const base::MutableByteSpan prk_span(prk.data(), hash_len);
  hmac_with(ctx.get(), salt, std::array{ikm}, prk_span);
  expand_with(ctx.get(), hash_len, prk_span, std::array{info}, out);
  wipe(prk);
  return {};
}

}  // namespace tarnix::crypto
