// Diffie-Hellman agreement on libcrypto's EVP keys, shared by the key-exchange
// groups: X25519 (RFC 7748) and ECDH on P-256/P-384 with uncompressed SEC 1
// points.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "evp_util.hpp"

namespace tarnix::tls::detail {

enum class Curve { X25519, P256, P384 };

// A fresh private key from libcrypto's generator; null when it fails.
evp::PkeyPtr generate_key(Curve curve);
// The key's public value: 32 bytes for X25519, the uncompressed point otherwise.
base::Bytes public_key_bytes(const evp::PkeyPtr& key, Curve curve);
// The peer's public value as a key; null when it is no point of the curve.
evp::PkeyPtr peer_key(Curve curve, base::ByteSpan peer);
// The agreed secret (for ECDH the x coordinate, padded to the field size);
// nothing when libcrypto refuses the pair, which for X25519 means an all-zero
// result from a small-order peer key.
std::optional<crypto::SecretBytes> agree(const evp::PkeyPtr& own, const evp::PkeyPtr& peer);

// X25519 on raw 32-byte keys (the scalar is clamped inside, the stored bytes
// are left as they are).
evp::PkeyPtr x25519_private_key(std::span<const std::uint8_t, 32> private_key);
std::array<std::uint8_t, 32> x25519_public_key(std::span<const std::uint8_t, 32> private_key);
std::optional<crypto::SecretBytes> x25519(std::span<const std::uint8_t, 32> private_key,
                                          std::span<const std::uint8_t, 32> peer);

}  // namespace tarnix::tls::detail
