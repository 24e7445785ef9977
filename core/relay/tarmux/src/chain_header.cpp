#include "core/relay/tarmux/chain_header.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "core/common/auth_token.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::tarmux {
namespace {

void random_fill(base::MutableByteSpan out) {
  // OpenSSL's generator is per thread and cannot run dry once seeded; a
  // failure here means no secure randomness exists at all.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b{};
  random_fill(b);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Uniform in [low, high] without bias: draws that fall in the incomplete
// last copy of the range are drawn again.
std::uint32_t random_between(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t span = std::uint64_t{high} - low + 1;
  if (span > std::numeric_limits<std::uint32_t>::max()) return random_u32();
  const std::uint64_t limit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 32) % span;
  for (;;) {
    const std::uint64_t draw = random_u32();
    if (draw < limit) return low + static_cast<std::uint32_t>(draw % span);
  }
}

}  // namespace

base::Bytes build_chain_header(const std::vector<std::string>& route, std::string_view psk,
                               std::uint32_t padding_min, std::uint32_t padding_max) {
  const std::uint32_t drawn =
      padding_min < padding_max ? random_between(padding_min, padding_max) : padding_min;
  const auto padding = static_cast<std::uint16_t>(std::min<std::uint32_t>(drawn, 65535));

  std::array<std::uint8_t, kChainSaltSize> salt{};
  random_fill(salt);

  base::Bytes out;
  out.reserve(kChainSaltSize + kChainBlockSize * route.size() + std::tuple_size_v<AuthToken> +
              padding);
  out.insert(out.end(), salt.begin(), salt.end());

  for (std::size_t i = 0; i < route.size(); ++i) {
    const std::string_view next = i + 1 < route.size() ? std::string_view(route[i + 1]) : psk;
    const auto digest = crypto::blake3(base::as_bytes(next));

    base::Bytes material(route[i].begin(), route[i].end());
    material.insert(material.end(), salt.begin(), salt.end());
    std::array<std::uint8_t, 32> subkey{};
    crypto::blake3_derive_key(kChainIdentityContext, material, subkey);
    crypto::wipe(material);

    std::array<std::uint8_t, kChainBlockSize> block{};
    // A 32-byte key is always accepted.
    if (!crypto::aes_encrypt_block(subkey, crypto::AesBlockIn(digest.data(), kChainBlockSize),
                                   block))
      std::abort();
    crypto::wipe(subkey.data(), subkey.size());
    out.insert(out.end(), block.begin(), block.end());
  }

  const AuthToken token = seal_auth_token(base::as_bytes(psk), salt, padding);
  out.insert(out.end(), token.begin(), token.end());
  const std::size_t at = out.size();
  out.resize(at + padding);
  random_fill(base::MutableByteSpan(out.data() + at, padding));
  return out;
}

}  // namespace tarnix::core::tarmux
