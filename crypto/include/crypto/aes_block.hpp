// AES on 16-byte blocks each on its own (the ECB transform, no chaining and
// no padding): the header protection of Shadowsocks 2022 UDP packets, the
// identity headers of its TCP requests, and the tarwan packet cipher. The key length selects the
// variant: 16 bytes AES-128, 32 bytes AES-256.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/bytes.hpp"

namespace tarnix::crypto {

inline constexpr std::size_t kAesBlockSize = 16;
using AesBlockIn = std::span<const std::uint8_t, kAesBlockSize>;
using AesBlockOut = std::span<std::uint8_t, kAesBlockSize>;

enum class AesBlockError : std::uint8_t {
  KeyLength,  // the key is not 16 or 32 bytes long
};

// Both key schedules, expanded once per key; encrypt and decrypt allocate
// nothing. The output may be the input block itself.
class AesBlockCipher {
 public:
  static std::expected<AesBlockCipher, AesBlockError> create(base::ByteSpan key);

  AesBlockCipher(AesBlockCipher&& other) noexcept;
  AesBlockCipher& operator=(AesBlockCipher&& other) noexcept;
  AesBlockCipher(const AesBlockCipher&) = delete;
  AesBlockCipher& operator=(const AesBlockCipher&) = delete;
  ~AesBlockCipher();

  void encrypt(AesBlockIn in, AesBlockOut out) const;
  void decrypt(AesBlockIn in, AesBlockOut out) const;
  // Every block of `data` in place, in one call into the library. The length
  // must be a whole number of blocks.
  void encrypt_blocks(base::MutableByteSpan data) const;
  void decrypt_blocks(base::MutableByteSpan data) const;

 private:
  AesBlockCipher(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec) : enc_(enc), dec_(dec) {}
  void release();

  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// One block under a key used once (an identity header per connection).
std::expected<void, AesBlockError> aes_encrypt_block(base::ByteSpan key, AesBlockIn in,
                                                     AesBlockOut out);
std::expected<void, AesBlockError> aes_decrypt_block(base::ByteSpan key, AesBlockIn in,
                                                     AesBlockOut out);

}  // namespace tarnix::crypto
