/*
 * Derives a key of the requested length from a password by chaining MD5: each 16-byte block hashes
 * the block before it followed by the password, and the blocks are joined and cut to length.
 */
#include "crypto/kdf.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "crypto/error_scope.hpp"

namespace tarnix::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

SecretBytes bytes_to_key_md5(std::string_view password, std::size_t key_len) {
  ErrorScope errors;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();

  base::Bytes key(key_len);
  std::array<std::uint8_t, 16> block{};  // Di, secret like the key
  std::size_t filled = 0;
  // The first block has no predecessor, so it hashes the password alone.
  bool first = true;
  while (filled < key_len) {
    unsigned int n = 0;
    // MD5 is in the default provider; with it loaded these calls fail only
    // when an allocation does.
    const bool ok = EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
                    (first || EVP_DigestUpdate(ctx.get(), block.data(), block.size()) == 1) &&
                    EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), block.data(), &n) == 1 && n == block.size();
    if (!ok) {
      wipe(block);
      wipe(key);
      throw std::bad_alloc();
    }
    first = false;
    // The last block may be used in part: a 24-byte key takes 16 bytes, then 8.
    const std::size_t take = std::min(block.size(), key_len - filled);
    std::copy_n(block.begin(), take, key.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += take;
  }
  // A plain array is not cleared on destruction, and this one can still hold key bytes.
  wipe(block);
  return SecretBytes(std::move(key));
}

}  // namespace tarnix::crypto
