#include "crypto/aes_cbc.hpp"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>
#include <new>

#include "crypto/error_scope.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::array<std::uint8_t, kBlock> kZeroIv{};

const EVP_CIPHER* cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx new_ctx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// The inputs here are far below INT_MAX in practice; a larger one is refused
// rather than truncated by EVP's int lengths.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX) - kBlock;
}

}  // namespace

std::expected<base::Bytes, AesCbcError> aes_cbc_encrypt(base::ByteSpan key, base::ByteSpan plain) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(AesCbcError::KeyLength);
  if (!fits_int(plain.size())) return std::unexpected(AesCbcError::InputLength);
  ErrorScope errors;
  Ctx ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), kZeroIv.data()) != 1)
    throw std::bad_alloc();
  base::Bytes out(plain.size() + kBlock);
  int n = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
    throw std::bad_alloc();  // only an allocation inside the provider can fail here
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(last));
  return out;
}

std::expected<base::Bytes, AesCbcError> aes_cbc_decrypt(base::ByteSpan key,
                                                        base::ByteSpan cipher_text) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return std::unexpected(AesCbcError::KeyLength);
  if (cipher_text.empty() || cipher_text.size() % kBlock != 0 || !fits_int(cipher_text.size()))
    return std::unexpected(AesCbcError::InputLength);
  ErrorScope errors;
  Ctx ctx = new_ctx();
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), kZeroIv.data()) != 1)
    throw std::bad_alloc();
  // Room for one block more than the input, as EVP asks of its callers.
  base::Bytes out(cipher_text.size() + kBlock);
  int n = 0;
  int last = 0;
  const bool ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, cipher_text.data(),
                                    static_cast<int>(cipher_text.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) == 1;
  if (!ok) {
    wipe(out);
    return std::unexpected(AesCbcError::Padding);
  }
  const std::size_t size = static_cast<std::size_t>(n) + static_cast<std::size_t>(last);
  // The padding and anything else beyond the plaintext are wiped before
  // shrinking, since resize leaves them in the buffer.
  wipe(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

}  // namespace tarnix::crypto
