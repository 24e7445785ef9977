/*
 * Checks AesBlockCipher and the one-shot block functions, taking the expected ciphertext from the
 * openssl command line. Decryption is checked by getting the plaintext back, and the bulk calls by
 * comparison with single-block ones. Running it needs a shell with openssl, od and tr.
 */
#include "crypto/aes_block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto {
namespace {

using Block = std::array<std::uint8_t, kAesBlockSize>;

// Sums wrap modulo 256: seed 0 begins 0, 29, 58.
base::Bytes block_pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 29);
  return out;
}

// `openssl enc -aes-<bits>-ecb -nopad` of one block, as hex.
std::string openssl_ecb(base::ByteSpan key, const Block& block) {
  tarnix::test::TempDir dir;
  tarnix::test::write_file(dir / "block", base::as_text(block));
  // With -nopad, 16 bytes in give 16 bytes out. od prints them as spaced hex and tr removes the
  // spaces and newlines, leaving 32 digits that compare directly with test::hex. The key size in
  // bits picks the cipher, 16 bytes giving aes-128-ecb.
  const std::string out = tarnix::test::run_command(
      fmt::format("openssl enc -aes-{}-ecb -nopad -K {} -in '{}' | od -An -v -tx1 | tr -d ' \\n'",
                  key.size() * 8, test::hex(key), (dir / "block").string()));
  return out;
}

TEST(AesBlock, MatchesOpensslEcbBothWays) {
  for (std::size_t key_size : {16, 32}) {
    for (std::uint8_t seed : {0, 1, 0xc3}) {
      SCOPED_TRACE(fmt::format("{} / {}", key_size, seed));
      const base::Bytes key = block_pattern(key_size, seed);
      Block plain;
      // The offset keeps the plaintext from being equal to the start of the key; for seed 0xc3 it
      // wraps, 195 + 77 becoming 16.
      const base::Bytes p = block_pattern(kAesBlockSize, static_cast<std::uint8_t>(seed + 77));
      std::copy(p.begin(), p.end(), plain.begin());
      const std::string expect = openssl_ecb(key, plain);

      auto cipher = AesBlockCipher::create(key);
      ASSERT_TRUE(cipher.has_value());
      Block sealed;
      cipher->encrypt(plain, sealed);
      EXPECT_EQ(test::hex(sealed), expect);

      // In place, and back; twice, since the contexts are reused.
      for (int round = 0; round < 2; ++round) {
        Block block = plain;
        cipher->encrypt(block, block);
        EXPECT_EQ(test::hex(block), expect);
        cipher->decrypt(block, block);
        EXPECT_EQ(block, plain);
      }

      // The one-shot functions take the key on each call and must agree with the reusable cipher;
      // the decryption runs in place.
      Block once;
      ASSERT_TRUE(aes_encrypt_block(key, plain, once).has_value());
      EXPECT_EQ(test::hex(once), expect);
      ASSERT_TRUE(aes_decrypt_block(key, once, once).has_value());
      EXPECT_EQ(once, plain);
    }
  }
}

TEST(AesBlock, ManyBlocksAtOnceMatchOneByOne) {
  const base::Bytes key = block_pattern(16, 9);
  auto cipher = AesBlockCipher::create(key);
  ASSERT_TRUE(cipher.has_value());
  const base::Bytes plain = block_pattern(5 * kAesBlockSize, 3);
  base::Bytes bulk = plain;
  cipher->encrypt_blocks(bulk);
  // Each block is encrypted alone and compared with its 16 bytes of the bulk result, so chaining
  // between blocks would be noticed.
  for (std::size_t at = 0; at < plain.size(); at += kAesBlockSize) {
    Block one;
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), kAesBlockSize, one.begin());
    cipher->encrypt(one, one);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), bulk.begin() + static_cast<std::ptrdiff_t>(at)));
  }
  cipher->decrypt_blocks(bulk);
  EXPECT_EQ(bulk, plain);
  base::Bytes none;
  cipher->encrypt_blocks(none);  // nothing to do
}

TEST(AesBlock, RefusesOtherKeyLengths) {
  Block block{};
  // 24 bytes would be an AES-192 key, which this interface refuses.
  for (std::size_t key_size : {0, 15, 24, 33}) {
    SCOPED_TRACE(key_size);
    const base::Bytes key(key_size);
    auto cipher = AesBlockCipher::create(key);
    ASSERT_FALSE(cipher.has_value());
    EXPECT_EQ(cipher.error(), AesBlockError::KeyLength);
    EXPECT_FALSE(aes_encrypt_block(key, block, block).has_value());
    EXPECT_FALSE(aes_decrypt_block(key, block, block).has_value());
  }
}

TEST(AesBlock, MovedCipherKeepsWorking) {
  const base::Bytes key = block_pattern(16, 4);
  auto made = AesBlockCipher::create(key);
  ASSERT_TRUE(made.has_value());
  AesBlockCipher moved(std::move(*made));
  // Starts with a key of another length, so the move must replace the AES-256 state with the
  // AES-128 one for the results to match.
  auto other = AesBlockCipher::create(block_pattern(32, 5));
  ASSERT_TRUE(other.has_value());
  *other = std::move(moved);
  Block a{};
  Block b{};
  other->encrypt(a, a);
  ASSERT_TRUE(aes_encrypt_block(key, b, b).has_value());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tarnix::crypto
