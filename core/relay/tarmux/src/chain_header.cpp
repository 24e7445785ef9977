/*
 * Assembles the header in memory and returns it, leaving the write to the caller. A single salt is
 * drawn first and goes into every identity block's subkey and the token as well as the output, so
 * all of them must use that same copy.
 */
#include "core/relay/tarmux/chain_header.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/common/auth_token.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"

namespace tarnix::core::tarmux {

base::Bytes build_chain_header(const std::vector<std::string>& route, std::string_view psk,
                               std::uint32_t padding_min, std::uint32_t padding_max) {
  const std::uint32_t drawn =
      padding_min < padding_max ? crypto::random_between(padding_min, padding_max) : padding_min;
  // The cap keeps the cast from wrapping: 70000 would otherwise become 4464. It comes after the
  // draw, so any larger draw gives exactly 65535.
  const auto padding = static_cast<std::uint16_t>(std::min<std::uint32_t>(drawn, 65535));

  std::array<std::uint8_t, kChainSaltSize> salt{};
  crypto::random_fill(salt);

  base::Bytes out;
  out.reserve(kChainSaltSize + kChainBlockSize * route.size() + std::tuple_size_v<AuthToken> +
              padding);
  out.insert(out.end(), salt.begin(), salt.end());

  for (std::size_t i = 0; i < route.size(); ++i) {
    // For route {a, b} and psk p, block 0 encrypts the digest of b under a's subkey, and block 1
    // the digest of p under b's. An empty route adds no block.
    const std::string_view next = i + 1 < route.size() ? std::string_view(route[i + 1]) : psk;
    const auto digest = crypto::blake3(base::as_bytes(next));

    base::Bytes material(route[i].begin(), route[i].end());
    material.insert(material.end(), salt.begin(), salt.end());
    std::array<std::uint8_t, 32> subkey{};
    crypto::blake3_derive_key(kChainIdentityContext, material, subkey);
    // Holds a copy of the route key, so it is wiped before it is freed.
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
  crypto::random_fill(base::MutableByteSpan(out.data() + at, padding));
  return out;
}

}  // namespace tarnix::core::tarmux
