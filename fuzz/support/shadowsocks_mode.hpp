// The mode byte the Shadowsocks targets start with: the method the client
// accepts in the low seven bits, and in bit 7 whether the target seals its
// input itself (so the fuzzer reaches what lies behind the tags).
#pragma once

#include <array>
#include <cstdint>

#include "core/outbound/shadowsocks_method.hpp"

namespace tarnix::fuzz {

inline constexpr std::array kShadowsocksMethods{
    core::ShadowsocksMethod::Aes128Gcm, core::ShadowsocksMethod::Aes256Gcm,
    core::ShadowsocksMethod::Blake3Aes128Gcm, core::ShadowsocksMethod::Blake3Aes256Gcm,
    core::ShadowsocksMethod::Blake3Chacha20Poly1305};

inline core::ShadowsocksMethod method_of(std::uint8_t mode) {
  return kShadowsocksMethods[(mode & 0x7F) % kShadowsocksMethods.size()];
}

inline bool seals_itself(std::uint8_t mode) {
  return (mode & 0x80) != 0;
}

}  // namespace tarnix::fuzz
