/*
 * Fills buffers from OpenSSL's generator and draws uniform integers from an inclusive range.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace tarnix::crypto {
namespace {

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b{};
  random_fill(b);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

void random_fill(base::MutableByteSpan out) {
  // A generator failure ends the process, so callers have no error to check.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// Draws that fall in the incomplete last copy of the range are drawn again.
std::uint32_t random_between(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t span = std::uint64_t{high} - low + 1;
  if (span > std::numeric_limits<std::uint32_t>::max()) return random_u32();
  // For a span of 10, 2^32 % 10 is 6, so limit is 4294967290 and the top six draws are rejected,
  // leaving each remainder equally likely.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 32) % span;
  for (;;) {
    const std::uint64_t draw = random_u32();
    if (draw < limit) return low + static_cast<std::uint32_t>(draw % span);
  }
}

}  // namespace tarnix::crypto
