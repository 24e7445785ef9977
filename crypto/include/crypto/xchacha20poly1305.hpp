// HChaCha20, the ChaCha20 block function without its final addition, which
// turns a 32-byte key and the first 16 bytes of a 24-byte XChaCha20 nonce
// into a subkey. XChaCha20-Poly1305 itself is AeadAlgorithm::XChaCha20Poly1305
// of crypto/aead.hpp: ChaCha20-Poly1305 under that subkey with the nonce
// 00 00 00 00 followed by the last 8 bytes of the 24-byte nonce.
#pragma once

#include <cstdint>
#include <span>

namespace tarnix::crypto {

// The subkey is secret: the caller wipes it when done.
void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> subkey);

}  // namespace tarnix::crypto
