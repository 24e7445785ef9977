// What the TLS 1.3 and TLS 1.2 record ciphers share: the libcrypto key made
// from an AeadKey, the per-record nonce, the aws-lc seal-order rule and the
// extracted key material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "crypto/aead.hpp"
#include "tls/keys/record_protection.hpp"

namespace tarnix::tls::detail {

inline constexpr std::size_t kTagLen = crypto::kAeadTagSize;

// The libcrypto key of the cipher. A key of the wrong length is a caller's
// fault and stops the process; the AeadKey is wiped once the key object
// exists.
crypto::Aead make_record_key(AeadCipher cipher, AeadKey& key);

// The nonce base with the sequence number, as 8 big-endian bytes, XORed into
// its last 8 bytes.
Iv record_nonce(const Iv& base, std::uint64_t seq);

// The aws-lc sealing rule (SealOrder::Increasing); SealOrder::Any admits
// every nonce.
class SealOrderCheck {
 public:
  explicit SealOrderCheck(SealOrder order) : order_(order) {}
  // Whether the nonce may be sealed; an admitted nonce raises the floor.
  bool admit(const Iv& nonce);

 private:
  SealOrder order_;
  bool started_ = false;
  std::uint64_t mask_ = 0;
  std::uint64_t next_ = 0;
};

// Key and 12-byte IV as the extraction variant of the cipher: AES-GCM by key
// length (16 or 32 only), ChaCha20-Poly1305 with a 32-byte key.
ExtractedTrafficKeys extracted_keys(AeadCipher cipher, base::ByteSpan key, const Iv& iv);

inline void put_u16_be(std::uint8_t* out, std::size_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

}  // namespace tarnix::tls::detail
