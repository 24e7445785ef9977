#include "crypto/blake3.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto {
namespace {

// The input pattern of BLAKE3's published vectors: byte i is i mod 251.
base::Bytes input(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Around the block (64) and chunk (1024) boundaries, uneven trees (3 and 5
// chunks), and a deep one (98 chunks).
constexpr std::size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, 5000, 100000};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

class Blake3Tool : public ::testing::Test {
 protected:
  // b3sum over the input of length n, with extra options before the file and
  // an optional command whose output is piped in (the key of --keyed).
  std::string b3sum(std::size_t n, const std::string& options, const std::string& pipe = "") {
    const auto file = dir_ / fmt::format("in{}", n);
    const base::Bytes data = input(n);
    tarnix::test::write_file(file, base::as_text(data));
    return trimmed(tarnix::test::run_command(
        fmt::format("{}b3sum --no-names {} '{}'", pipe, options, file.string())));
  }
  tarnix::test::TempDir dir_;
};

TEST_F(Blake3Tool, HashMatchesB3sum) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    EXPECT_EQ(test::hex(blake3(input(n))), b3sum(n, ""));
  }
}

TEST_F(Blake3Tool, DeriveKeyMatchesB3sum) {
  const char* contexts[] = {
      "shadowsocks 2022 session subkey",
      "shadowsocks 2022 identity subkey",
      "BLAKE3 2019-12-27 16:29:52 test vectors context",
      "x",
  };
  for (const char* context : contexts) {
    for (std::size_t n : kLengths) {
      SCOPED_TRACE(fmt::format("{} / {}", context, n));
      std::array<std::uint8_t, 32> out;
      blake3_derive_key(context, input(n), out);
      EXPECT_EQ(test::hex(out), b3sum(n, fmt::format("--derive-key '{}'", context)));
    }
  }
}

TEST_F(Blake3Tool, KeyedHashMatchesB3sum) {
  const std::string key_text = "whats the Elvish word for friend";
  ASSERT_EQ(key_text.size(), kBlake3KeySize);
  std::array<std::uint8_t, kBlake3KeySize> key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  for (std::size_t n : {std::size_t{0}, std::size_t{1025}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    Blake3 hasher = Blake3::keyed(key);
    hasher.update(input(n));
    std::array<std::uint8_t, 32> out;
    hasher.finalize(out);
    EXPECT_EQ(test::hex(out), b3sum(n, "--keyed", "printf '%s' '" + key_text + "' | "));
  }
}

// Longer outputs continue the root's stream (more than one 64-byte output
// block), and every shorter output is a prefix of it.
TEST_F(Blake3Tool, ExtendedOutputMatchesB3sum) {
  for (std::size_t n : {std::size_t{0}, std::size_t{65}, std::size_t{3072}}) {
    SCOPED_TRACE(n);
    Blake3 hasher;
    hasher.update(input(n));
    base::Bytes long_out(131);
    hasher.finalize(long_out);
    EXPECT_EQ(test::hex(long_out), b3sum(n, "--length 131"));
    base::Bytes short_out(16);
    hasher.finalize(short_out);
    EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
  }
}

// Feeding the input in slices that end on and around block and chunk
// boundaries gives the one-shot result.
TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  const base::Bytes data = input(5000);
  const auto whole = test::hex(blake3(data));
  for (std::size_t slice : {1, 63, 64, 65, 1000, 1024, 1025, 2048}) {
    SCOPED_TRACE(slice);
    Blake3 hasher;
    for (std::size_t at = 0; at < data.size(); at += slice)
      hasher.update(base::ByteSpan(data).subspan(at, std::min(slice, data.size() - at)));
    hasher.update({});
    std::array<std::uint8_t, 32> out;
    hasher.finalize(out);
    EXPECT_EQ(test::hex(out), whole);
  }
}

}  // namespace
}  // namespace tarnix::crypto
