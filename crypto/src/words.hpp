// Little-endian 32-bit words of the ChaCha and BLAKE3 state.
#pragma once

#include <cstdint>

namespace tarnix::crypto::detail {

// Built from single bytes, so neither host byte order nor alignment of p matters: 01 02 03 04
// loads as 0x04030201.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Inverse of load_le32; p needs room for four bytes.
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace tarnix::crypto::detail
