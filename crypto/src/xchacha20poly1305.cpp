#include "crypto/xchacha20poly1305.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "crypto/secret.hpp"
#include "words.hpp"

namespace tarnix::crypto {
namespace {

using detail::load_le32;
using detail::store_le32;

void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

void hchacha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> nonce,
               std::span<std::uint8_t, 32> subkey) {
  // The ChaCha20 state with the 16 nonce bytes where the block counter and
  // the 12-byte nonce would be: "expand 32-byte k", key, nonce.
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::size_t i = 0; i < 8; ++i)
    s[4 + i] = load_le32(key.data() + 4 * i);
  for (std::size_t i = 0; i < 4; ++i)
    s[12 + i] = load_le32(nonce.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {  // 20 rounds: column then diagonal
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  // No addition of the input state: the subkey is words 0..3 and 12..15,
  // the ones an observer of a ChaCha20 block could otherwise subtract out.
  for (std::size_t i = 0; i < 4; ++i) {
    store_le32(subkey.data() + 4 * i, s[i]);
    store_le32(subkey.data() + 16 + 4 * i, s[12 + i]);
  }
  wipe(s.data(), sizeof(s));
}

}  // namespace tarnix::crypto
