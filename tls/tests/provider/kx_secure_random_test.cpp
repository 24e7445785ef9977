/*
 * Tests how OsSecureRandom fills a buffer piece by piece from a primary source with a fallback,
 * and how random_byte_vectors and fill_random turn a failed fill into a TlsError. ScriptedSources
 * stands in for the operating system: it records the size of each request, fails on demand, and
 * writes a different byte per source so the buffer shows who filled what. One test uses the real
 * os_secure_random instead and can check only that its output is not constant or repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tls/provider/secure_random.hpp"

namespace tarnix::tls {
namespace {

// Records the pieces each source was asked for and fails the ones listed.
struct ScriptedSources {
  std::vector<std::size_t> primary_calls;
  std::vector<std::size_t> fallback_calls;
  std::vector<bool> primary_fails;  // by call number; missing entries succeed
  bool fallback_fails = false;

  // The returned object's callbacks hold this pointer, so the ScriptedSources must stay alive and
  // in place while it is used.
  OsSecureRandom random(std::size_t max_piece) {
    return OsSecureRandom(
        [this](base::MutableByteSpan piece) {
          // Taken before the push, so the first call has index 0. The size is recorded even when
          // the call then fails.
          std::size_t call = primary_calls.size();
          primary_calls.push_back(piece.size());
          if (call < primary_fails.size() && primary_fails[call]) return false;
          std::fill(piece.begin(), piece.end(), 0xAA);
          return true;
        },
        [this](base::MutableByteSpan piece) {
          fallback_calls.push_back(piece.size());
          if (fallback_fails) return false;
          std::fill(piece.begin(), piece.end(), 0xBB);
          return true;
        },
        max_piece);
  }
};

// With a limit of 10, a length of 25 is asked as 10, 10, 5. If the second primary call fails, the
// fallback gets that one piece of 10 and the primary is asked again for the last 5. If the
// fallback fails too, the fill stops there and the piece of 5 is never requested.
TEST(OsSecureRandomTest, AsksInPiecesAndFallsBackPerPiece) {
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<bool> primary_fails;
    bool fallback_fails;
    bool ok;
    std::vector<std::size_t> primary_calls;
    std::vector<std::size_t> fallback_calls;
  };
  const Case cases[] = {
      {"nothing to fill asks no source", 0, {true}, true, true, {}, {}},
      {"pieces of at most the limit", 25, {}, false, true, {10, 10, 5}, {}},
      {"a failed piece is asked of the fallback",
       25,
       {false, true},
       false,
       true,
       {10, 10, 5},
       {10}},
      {"both sources failing fails the fill", 25, {false, true}, true, false, {10, 10}, {10}},
      {"one short piece", 7, {true}, false, true, {7}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSources sources;
    sources.primary_fails = c.primary_fails;
    sources.fallback_fails = c.fallback_fails;
    auto random = sources.random(10);
    std::vector<std::uint8_t> buffer(c.length);
    EXPECT_EQ(random.fill(buffer), c.ok);
    EXPECT_EQ(sources.primary_calls, c.primary_calls);
    EXPECT_EQ(sources.fallback_calls, c.fallback_calls);
    // Selects the one row where the fallback rescues the middle piece, bytes 10 to 19.
    if (c.ok && c.fallback_calls.size() == 1 && c.length == 25) {
      // The fallback's bytes land in the piece the primary failed.
      EXPECT_TRUE(std::all_of(buffer.begin() + 10, buffer.begin() + 20,
                              [](std::uint8_t b) { return b == 0xBB; }));
      EXPECT_EQ(buffer[0], 0xAA);
      EXPECT_EQ(buffer[24], 0xAA);
    }
  }
}

TEST(OsSecureRandomTest, OperatingSystemSourceGivesFreshBytes) {
  const auto& random = os_secure_random();
  EXPECT_FALSE(random.fips());
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random.fill(a));
  ASSERT_TRUE(random.fill(b));
  // Two equal draws of 64 random bytes are too unlikely to make this check flaky.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
  // A large fill, which getrandom(2) may hand out in several parts.
  std::vector<std::uint8_t> large(1 << 20);
  ASSERT_TRUE(random.fill(large));
  // Random data holds about 2^20 / 256 = 4096 zero bytes, so the check asks only that not every
  // byte is zero.
  EXPECT_NE(std::count(large.begin(), large.end(), 0), static_cast<long>(large.size()));
}

TEST(RandomByteVectorsTest, OneVectorPerStringOfItsLength) {
  // The empty entry must still yield an empty vector, which keeps results and inputs at the same
  // index.
  const std::vector<base::Bytes> binders = {base::Bytes(32, 1), base::Bytes(48, 2), {}};
  auto vectors = random_byte_vectors(binders, os_secure_random());
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 3u);
  EXPECT_EQ((*vectors)[0].size(), 32u);
  EXPECT_EQ((*vectors)[1].size(), 48u);
  EXPECT_TRUE((*vectors)[2].empty());
  EXPECT_NE((*vectors)[0], binders[0]);

  ScriptedSources sources;
  // Primary calls past the end of this list would succeed; its entries cover both helpers below,
  // which share one call counter.
  sources.primary_fails = std::vector<bool>(8, true);
  sources.fallback_fails = true;
  auto failing = sources.random(OsSecureRandom::kMaxPiece);
  auto failed = random_byte_vectors(binders, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TlsError::failed_to_get_random_bytes());
  EXPECT_EQ(failed.error().display(), "failed to get random bytes");

  std::uint8_t byte = 0;
  auto fill_failed = fill_random(failing, {&byte, 1});
  ASSERT_FALSE(fill_failed.has_value());
  EXPECT_EQ(fill_failed.error(), TlsError::failed_to_get_random_bytes());
}

}  // namespace
}  // namespace tarnix::tls
