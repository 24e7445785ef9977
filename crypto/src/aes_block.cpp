/*
 * Runs AES on one 16-byte block or on a span of them, each block independent of the others (ECB,
 * no chaining, no padding), through libcrypto contexts. A cipher object owns two contexts keyed
 * once at creation, one per direction, and its methods pass the matching one to the shared
 * transform helpers. The free functions key a temporary context for a single block, so they pay
 * for key setup on each call. An unsupported key length comes back as an error value, while a
 * failing libcrypto call throws std::bad_alloc.
 */
#include "crypto/aes_block.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "crypto/error_scope.hpp"

namespace tarnix::crypto {
namespace {

// Accepts 16 and 32 byte keys only; a 24-byte key gets null too, which callers turn into
// KeyLength.
const EVP_CIPHER* cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Padding must be off: with it on, decryption holds back the last block and the output length
// checks in the transform helpers would fail.
Ctx keyed_ctx(const EVP_CIPHER* cipher, base::ByteSpan key, int enc) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::bad_alloc();
  return ctx;
}

void transform(EVP_CIPHER_CTX* ctx, AesBlockIn in, AesBlockOut out) {
  // ECB keeps no state between blocks, so the context needs no reset; one
  // whole block with padding off is always written at once.
  int n = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kAesBlockSize)) != 1 ||
      n != static_cast<int>(kAesBlockSize))
    throw std::bad_alloc();
}

// Works in place. The length must be a multiple of 16, and an empty span does nothing.
void transform_blocks(EVP_CIPHER_CTX* ctx, base::MutableByteSpan data) {
  // The library takes at most INT_MAX bytes a call; packets are far smaller,
  // but a longer span goes in parts.
  constexpr std::size_t kMaxPart = std::size_t{1} << 30;
  // A full part is 2^30 bytes, itself a multiple of 16, so a part boundary never splits a block.
  for (std::size_t at = 0; at < data.size(); at += kMaxPart) {
    const std::size_t n = std::min(kMaxPart, data.size() - at);
    int out = 0;
    if (n % kAesBlockSize != 0 ||
        EVP_CipherUpdate(ctx, data.data() + at, &out, data.data() + at, static_cast<int>(n)) != 1 ||
        out != static_cast<int>(n))
      throw std::bad_alloc();
  }
}

}  // namespace

std::expected<AesBlockCipher, AesBlockError> AesBlockCipher::create(base::ByteSpan key) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(AesBlockError::KeyLength);
  ErrorScope errors;
  // Both contexts stay in owning pointers until both exist, so a throw while keying the second
  // frees the first.
  Ctx enc = keyed_ctx(cipher, key, 1);
  Ctx dec = keyed_ctx(cipher, key, 0);
  return AesBlockCipher(enc.release(), dec.release());
}

AesBlockCipher::AesBlockCipher(AesBlockCipher&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&& other) noexcept {
  if (this != &other) {
    // The old contexts are freed before the pointers are replaced, or they would leak.
    release();
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
  }
  return *this;
}

AesBlockCipher::~AesBlockCipher() {
  release();
}

void AesBlockCipher::release() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  enc_ = dec_ = nullptr;
}

void AesBlockCipher::encrypt(AesBlockIn in, AesBlockOut out) const {
  transform(enc_, in, out);
}

void AesBlockCipher::decrypt(AesBlockIn in, AesBlockOut out) const {
  transform(dec_, in, out);
}

void AesBlockCipher::encrypt_blocks(base::MutableByteSpan data) const {
  transform_blocks(enc_, data);
}

void AesBlockCipher::decrypt_blocks(base::MutableByteSpan data) const {
  transform_blocks(dec_, data);
}

std::expected<void, AesBlockError> aes_encrypt_block(base::ByteSpan key, AesBlockIn in,
                                                     AesBlockOut out) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(AesBlockError::KeyLength);
  ErrorScope errors;
  // The temporary context lives until the end of this full expression, so it outlasts the
  // transform.
  transform(keyed_ctx(cipher, key, 1).get(), in, out);
  return {};
}

std::expected<void, AesBlockError> aes_decrypt_block(base::ByteSpan key, AesBlockIn in,
                                                     AesBlockOut out) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(AesBlockError::KeyLength);
  ErrorScope errors;
  transform(keyed_ctx(cipher, key, 0).get(), in, out);
  return {};
}

}  // namespace tarnix::crypto
