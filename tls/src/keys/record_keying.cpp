/*
 * Prepares what an AEAD record operation needs from a traffic key, an IV and a sequence number. A
 * key becomes a libcrypto object once, when a sealer or opener is built; each record then gets its
 * own nonce, which a sealer passes through the order check before sealing. Exporting raw keys is a
 * separate path that makes no cipher object.
 */
#include "record_keying.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tls/fault.hpp"

namespace tarnix::tls::detail {
namespace {

crypto::AeadAlgorithm algorithm_of(AeadCipher cipher) {
  switch (cipher) {
    case AeadCipher::Aes128Gcm:
      return crypto::AeadAlgorithm::Aes128Gcm;
    case AeadCipher::Aes256Gcm:
      return crypto::AeadAlgorithm::Aes256Gcm;
    case AeadCipher::ChaCha20Poly1305:
      return crypto::AeadAlgorithm::ChaCha20Poly1305;
  }
  internal_fault("unknown record cipher");
}

std::uint64_t last_eight(const Iv& nonce) {
  std::uint64_t value = 0;
  for (std::size_t i = kIvLen - 8; i < kIvLen; ++i)
    value = value << 8 | nonce[i];
  return value;
}

template <class Keys>
ExtractedTrafficKeys keys_of(base::ByteSpan key, const Iv& iv) {
  Keys keys;
  std::copy(key.begin(), key.end(), keys.key.begin());
  keys.iv = iv;
  return ExtractedTrafficKeys(std::in_place_type<Keys>, std::move(keys));
}

}  // namespace

crypto::Aead make_record_key(AeadCipher cipher, AeadKey& key) {
  const std::size_t len = key.size();
  auto aead = crypto::Aead::create(algorithm_of(cipher), key.view());
  // Wiped before the result is tested, so a failed creation clears the key too; the length was
  // saved earlier for the message.
  key.wipe();
  if (!aead) internal_fault(fmt::format("record key of {} bytes for the wrong cipher", len));
  return std::move(*aead);
}

Iv record_nonce(const Iv& base, std::uint64_t seq) {
  Iv nonce = base;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

bool SealOrderCheck::admit(const Iv& nonce) {
  if (order_ == SealOrder::Any) return true;
  if (!started_) {
    // The first nonce becomes the mask, so its own value is 0. If it was made with sequence number
    // 0, later values equal their sequence numbers: after 5 is admitted next_ is 6, so 5 is
    // refused and 8 passes.
    mask_ = last_eight(nonce);
    started_ = true;
  }
  const std::uint64_t value = last_eight(nonce) ^ mask_;
  // UINT64_MAX is refused because value + 1 would wrap the floor to 0 and admit old nonces again.
  if (value < next_ || value == UINT64_MAX) return false;
  next_ = value + 1;
  return true;
}

ExtractedTrafficKeys extracted_keys(AeadCipher cipher, base::ByteSpan key, const Iv& iv) {
  if (cipher == AeadCipher::ChaCha20Poly1305) {
    if (key.size() != 32) internal_fault("ChaCha20-Poly1305 key is not 32 bytes");
    return keys_of<ChaCha20Poly1305KeyIv>(key, iv);
  }
  if (key.size() == 16) return keys_of<Aes128GcmKeyIv>(key, iv);
  if (key.size() == 32) return keys_of<Aes256GcmKeyIv>(key, iv);
  internal_fault(fmt::format("AES-GCM key of {} bytes", key.size()));
}

}  // namespace tarnix::tls::detail
