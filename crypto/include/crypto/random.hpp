// Draws from OpenSSL's per-thread generator, for salts, ids and padding
// lengths. Once seeded it cannot run dry; a failure means the process has no
// secure randomness at all, so the draws abort instead of failing.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"

namespace tarnix::crypto {

void random_fill(base::MutableByteSpan out);

// Uniform in [low, high], both ends included, without modulo bias. Requires
// low <= high.
std::uint32_t random_between(std::uint32_t low, std::uint32_t high);

}  // namespace tarnix::crypto
