// The thread's cryptographically secure generator as a standard random bit
// generator, for uniform draws with <random> distributions.
#pragma once

#include <cstdint>
#include <limits>

#include "base/bytes.hpp"

namespace tarnix::core::anytls {

// Fills out with random bytes from the secure generator.
void secure_fill(base::MutableByteSpan out);

struct SecureRandomBits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

}  // namespace tarnix::core::anytls
