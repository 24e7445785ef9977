// The libcrypto objects behind the QUIC keys: a packet AEAD that seals in
// place and keeps the tag apart, and the header-protection mask ciphers.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "crypto/aes_block.hpp"
#include "tls/keys/quic_keys.hpp"

namespace tarnix::tls::detail {

class QuicAeadContext {
 public:
  // A key of the wrong length is a caller's fault and stops the process.
  QuicAeadContext(AeadCipher cipher, base::ByteSpan key);
  ~QuicAeadContext();
  QuicAeadContext(const QuicAeadContext&) = delete;
  QuicAeadContext& operator=(const QuicAeadContext&) = delete;

  // False when libcrypto refuses the sizes.
  bool seal(const Iv& nonce, base::ByteSpan aad, base::MutableByteSpan payload, QuicTag& tag);
  // False when the sizes are refused or the tag does not match; the payload
  // is wiped in the second case.
  bool open(const Iv& nonce, base::ByteSpan aad, base::MutableByteSpan payload, const QuicTag& tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class QuicMaskContext {
 public:
  QuicMaskContext(AeadCipher cipher, base::ByteSpan key);
  ~QuicMaskContext();
  QuicMaskContext(const QuicMaskContext&) = delete;
  QuicMaskContext& operator=(const QuicMaskContext&) = delete;

  // The first five bytes of AES(sample), or of the ChaCha20 keystream with
  // the sample as counter and nonce.
  QuicHeaderMask mask(std::span<const std::uint8_t, kQuicSampleLen> sample);

 private:
  std::optional<crypto::AesBlockCipher> aes_;
  EVP_CIPHER_CTX* chacha_ = nullptr;
};

}  // namespace tarnix::tls::detail
