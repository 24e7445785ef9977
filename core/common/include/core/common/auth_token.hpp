// The short proof of knowledge of a relay's pre-shared key that the tarmux
// chain header and every XHTTP request carry. The salt travels in clear beside
// it; the service only ever seals tokens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace tarnix::core {

using AuthToken = std::array<std::uint8_t, 27>;

// The derivation context of the token's subkey (19 ASCII characters).
inline constexpr std::string_view kAuthTokenContext = "tarnix auth token 2";

// AES-256-GCM (zero nonce, no additional data) of 02 | issue time (u64 BE,
// whole seconds since 1970, 0 before it) | value (u16 BE), under BLAKE3
// derive_key(context, psk || salt); the 16-byte tag follows.
AuthToken seal_auth_token(base::ByteSpan psk, std::span<const std::uint8_t, 32> salt,
                          std::uint16_t value, std::chrono::system_clock::time_point now);
AuthToken seal_auth_token(base::ByteSpan psk, std::span<const std::uint8_t, 32> salt,
                          std::uint16_t value);

}  // namespace tarnix::core
