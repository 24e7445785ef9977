/*
 * Supplies random bytes through secure_random_fill, which aborts rather than return weak output,
 * and makes each 64-bit number from eight fresh bytes, read little-endian.
 */
#include "core/outbound/anytls/secure_random.hpp"

#include <array>

#include "core/outbound/obfs/obfs_http_stream.hpp"

namespace tarnix::core::anytls {

void secure_fill(base::MutableByteSpan out) {
  secure_random_fill(out);
}

SecureRandomBits::result_type SecureRandomBits::operator()() {
  std::array<std::uint8_t, 8> bytes{};
  secure_fill(bytes);
  base::ByteReader reader(bytes);
  return *reader.u64_le();
}

}  // namespace tarnix::core::anytls
