// The chain header, read back the way a server reads it: salt, one block per
// route key (decrypted with the subkey the server derives), the token opened
// with the psk, then exactly the padding the token announces.
#include "core/relay/tarmux/chain_header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/common/auth_token.hpp"
#include "crypto/aead.hpp"
#include "crypto/aes_block.hpp"
#include "crypto/blake3.hpp"

namespace tarnix::core::tarmux {
namespace {

struct ReadHeader {
  base::Bytes salt;
  std::vector<std::array<std::uint8_t, 16>> blocks;  // decrypted
  std::uint16_t padding = 0;
  std::size_t padding_bytes = 0;
};

// Reads a header with `keys` route keys; nothing when the token does not
// open under `psk` or the length does not match.
std::optional<ReadHeader> read_header(const base::Bytes& bytes,
                                      const std::vector<std::string>& route, std::string_view psk) {
  base::ByteReader reader(bytes);
  ReadHeader out;
  auto salt = reader.bytes(32);
  if (!salt) return std::nullopt;
  out.salt.assign(salt->begin(), salt->end());
  for (const auto& key : route) {
    auto block = reader.bytes(16);
    if (!block) return std::nullopt;
    base::Bytes material(key.begin(), key.end());
    material.insert(material.end(), out.salt.begin(), out.salt.end());
    std::array<std::uint8_t, 32> subkey{};
    crypto::blake3_derive_key(kChainIdentityContext, material, subkey);
    std::array<std::uint8_t, 16> plain{};
    if (!crypto::aes_decrypt_block(subkey, crypto::AesBlockIn(block->data(), 16), plain))
      return std::nullopt;
    out.blocks.push_back(plain);
  }
  auto token = reader.bytes(27);
  if (!token) return std::nullopt;
  base::Bytes material(psk.begin(), psk.end());
  material.insert(material.end(), out.salt.begin(), out.salt.end());
  std::array<std::uint8_t, 32> key{};
  crypto::blake3_derive_key(kAuthTokenContext, material, key);
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, key);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 11> plain{};
  if (!aead || !aead->open(nonce, {}, *token, plain)) return std::nullopt;
  out.padding = static_cast<std::uint16_t>(plain[9] << 8 | plain[10]);
  out.padding_bytes = reader.remaining();
  if (out.padding_bytes != out.padding) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 16> hash16(std::string_view text) {
  const auto digest = crypto::blake3(base::as_bytes(text));
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), 16, out.begin());
  return out;
}

TEST(TarmuxChainHeader, LayoutFromTable) {
  struct Case {
    std::string name;
    std::vector<std::string> route;
    std::uint32_t min, max;
    std::uint16_t padding;  // exact, when min >= max
  };
  const std::vector<Case> cases = {
      {"no route, no padding", {}, 0, 0, 0},
      {"min above max takes min", {}, 600, 512, 600},
      {"padding cut to 65535", {"r"}, 70000, 1, 65535},
      {"empty route key", {""}, 3, 3, 3},
      {"two keys", {"first", "second"}, 10, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes bytes = build_chain_header(c.route, "secret", c.min, c.max);
    EXPECT_EQ(bytes.size(), 59 + 16 * c.route.size() + c.padding);
    auto read = read_header(bytes, c.route, "secret");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->padding, c.padding);
    // Each block binds a key to the next one; the last to the psk.
    for (std::size_t i = 0; i < c.route.size(); ++i)
      EXPECT_EQ(read->blocks[i], hash16(i + 1 < c.route.size() ? c.route[i + 1] : "secret"));
    EXPECT_FALSE(read_header(bytes, c.route, "other"));
  }
}

TEST(TarmuxChainHeader, DrawsPaddingInRangeAndFreshSalts) {
  std::vector<bool> seen(5, false);
  base::Bytes first_salt;
  for (int i = 0; i < 200; ++i) {
    const base::Bytes bytes = build_chain_header({"k"}, "secret", 64, 68);
    auto read = read_header(bytes, {"k"}, "secret");
    ASSERT_TRUE(read);
    ASSERT_GE(read->padding, 64);
    ASSERT_LE(read->padding, 68);
    seen[read->padding - 64] = true;
    if (i == 0)
      first_salt = read->salt;
    else
      EXPECT_NE(read->salt, first_salt);
  }
  // 200 draws from 5 values: each shows up (a miss has odds near 1e-19).
  for (bool s : seen)
    EXPECT_TRUE(s);
}

}  // namespace
}  // namespace tarnix::core::tarmux
