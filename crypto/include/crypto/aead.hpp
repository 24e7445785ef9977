// Authenticated encryption with associated data over libcrypto, the one AEAD
// layer of the client: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 (RFC 8439)
// and XChaCha20-Poly1305 (ChaCha20-Poly1305 under an HChaCha20 subkey, for
// 24-byte nonces). Every algorithm appends a 16-byte tag.
//
// An Aead is made once per key and keeps libcrypto's cipher context with the
// expanded key; each seal or open only sets the nonce again, so the hot path
// allocates nothing. Output may be the input itself (in place); any other
// overlap of the two is refused.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.hpp"

namespace tarnix::crypto {

enum class AeadAlgorithm : std::uint8_t {
  Aes128Gcm,
  Aes256Gcm,
  ChaCha20Poly1305,
  XChaCha20Poly1305,
};

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadMaxKeySize = 32;

// 16 for AES-128-GCM, 32 for the others.
std::size_t aead_key_size(AeadAlgorithm algorithm);
// 12, or 24 for XChaCha20-Poly1305.
std::size_t aead_nonce_size(AeadAlgorithm algorithm);

enum class AeadError : std::uint8_t {
  KeyLength,    // the key is not the algorithm's key size
  NonceLength,  // the nonce is not the algorithm's nonce size
  BufferSize,   // the output is too small, the input too large, or a sealed text shorter than a tag
  BufferOverlap,   // input and output overlap without starting at the same byte
  Authentication,  // the tag does not match: wrong key, nonce, associated data or a changed text
};

class Aead {
 public:
  // Copies what it needs of the key; the caller may wipe its own copy.
  static std::expected<Aead, AeadError> create(AeadAlgorithm algorithm, base::ByteSpan key);

  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Writes the ciphertext followed by the tag: plain.size() + kAeadTagSize
  // bytes at the start of out. Returns that count.
  std::expected<std::size_t, AeadError> seal(base::ByteSpan nonce, base::ByteSpan aad,
                                             base::ByteSpan plain, base::MutableByteSpan out);

  // Checks and decrypts a ciphertext followed by its tag into the first
  // sealed.size() - kAeadTagSize bytes of out. Returns that count. On a bad tag
  // the output bytes are wiped and Authentication is returned.
  std::expected<std::size_t, AeadError> open(base::ByteSpan nonce, base::ByteSpan aad,
                                             base::ByteSpan sealed, base::MutableByteSpan out);

 private:
  Aead(AeadAlgorithm algorithm, EVP_CIPHER_CTX* ctx) : algorithm_(algorithm), ctx_(ctx) {}
  // Sets the key (XChaCha20 only: its subkey changes with every nonce) and
  // the nonce, for sealing or opening.
  bool start(base::ByteSpan nonce, bool encrypt);
  void release();

  AeadAlgorithm algorithm_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  // XChaCha20-Poly1305 derives a subkey from the key and each nonce, so the
  // key itself is kept; the other algorithms leave it in the context only.
  std::array<std::uint8_t, kAeadMaxKeySize> xchacha_key_{};
};

}  // namespace tarnix::crypto
