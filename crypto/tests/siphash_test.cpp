#include "crypto/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto {
namespace {

// The key 00 01 .. 0f of the published test vectors, as its two words.
constexpr std::uint64_t kK0 = 0x0706050403020100;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908;

base::Bytes counting(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Deterministic filler that the Python side reproduces.
base::Bytes pattern(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// The result of Python's hash() for a value whose SipHash is h: the same
// 64 bits read as signed, except that -1 is reserved for errors and becomes -2.
std::int64_t as_python_hash(std::uint64_t h) {
  const auto s = static_cast<std::int64_t>(h);
  return s == -1 ? -2 : s;
}

static_assert(siphash24(kK0, kK1, {}) == 0x726fdb47dd0e0e31, "usable at compile time");

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
  // Key 00..0f, message 00 01 .. (n-1): the reference vectors, covering
  // every tail length, a whole word, two words and the longest vector.
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
      {3, 0x85676696d7fb7e2d},  {4, 0xcf2794e0277187b7},  {5, 0x18765564cd99a68d},
      {6, 0xcbc9466e58fee3ce},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
      {9, 0x9e0082df0ba9e4b0},  {15, 0xa129ca6149be45e5}, {16, 0x3f2acc7f57c29bdb},
      {63, 0x958a324ceb064572},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash24(kK0, kK1, counting(c.length)), c.hash);
  }
}

TEST(SipHash, OneThreeWithZeroKeyMatchesPythonBytesHash) {
  // Python hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 makes its key
  // zero. It answers 0 for the empty object without hashing, so lengths
  // start at 1; they run past eight words, and past 128 and 256 where the
  // length byte of the last word wraps.
  const std::string out = tarnix::test::run_command(
      "PYTHONHASHSEED=0 python3 -c '"
      "import sys\n"
      "print(sys.hash_info.algorithm)\n"
      "for n in [*range(1, 70), 127, 128, 255, 256, 300]: print(hash(bytes((i * 7 + 3) & 255 for i "
      "in range(n))))\n'");
  std::istringstream lines(out);
  std::string algorithm;
  lines >> algorithm;
  ASSERT_EQ(algorithm, "siphash13") << "this python3 does not hash with SipHash-1-3";
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n < 70; ++n)
    lengths.push_back(n);
  lengths.insert(lengths.end(), {127, 128, 255, 256, 300});
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    long long expected = 0;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(as_python_hash(siphash13(0, 0, pattern(n))), expected);
  }
}

TEST(SipHash, KeyedHashesMatchOpenssl) {
  // Python only covers the zero key; openssl's MAC checks where the key
  // words go, for both variants.
  const base::Bytes key = pattern(16);
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | key[static_cast<std::size_t>(i)];
    k1 = (k1 << 8) | key[static_cast<std::size_t>(i) + 8];
  }
  for (std::size_t n : {0, 7, 8, 9, 33}) {
    SCOPED_TRACE(n);
    const base::Bytes data = counting(n);
    EXPECT_EQ(siphash13(k0, k1, data), test::openssl_siphash(key, 1, 3, data));
    EXPECT_EQ(siphash24(k0, k1, data), test::openssl_siphash(key, 2, 4, data));
  }
}

TEST(SipHash, PiecewiseFeedingEqualsOneShot) {
  const base::Bytes data = pattern(41);
  const std::uint64_t whole = siphash13(kK0, kK1, data);
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE(cut);
    SipHasher13 h(kK0, kK1);
    h.update(base::ByteSpan(data).first(cut));
    const std::uint64_t prefix = h.finish();  // finishing leaves the state as it was
    h.update(base::ByteSpan(data).subspan(cut));
    EXPECT_EQ(h.finish(), whole);
    EXPECT_EQ(prefix, siphash13(kK0, kK1, base::ByteSpan(data).first(cut)));
  }
}

TEST(SipHash, TextHashAppendsTheTerminator) {
  const std::string text = "{\"stream\":1}";
  base::Bytes bytes(text.begin(), text.end());
  bytes.push_back(0xff);
  EXPECT_EQ(hash_text13(text), siphash13(0, 0, bytes));
  EXPECT_NE(hash_text13(text), siphash13(0, 0, base::as_bytes(text)));
}

}  // namespace
}  // namespace tarnix::crypto
