// MD5 of a byte string given in parts. Only where a peer's protocol fixes it
// (message digests and key derivations of the tarwan tunnel); it is not a
// secure hash.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.hpp"

namespace tarnix::crypto {

inline constexpr std::size_t kMd5Size = 16;
using Md5Digest = std::array<std::uint8_t, kMd5Size>;

// The digest of the parts written one after another.
Md5Digest md5(std::initializer_list<base::ByteSpan> parts);

}  // namespace tarnix::crypto
