/*
 * Compares seal_auth_token with tokens made by b3sum and Python, so a mistake in key derivation,
 * plaintext layout or sealing cannot hide by being made on both sides. The test needs both tools
 * and the Python cryptography package installed. Fixed salts and times make the output repeatable.
 */
#include "core/common/auth_token.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support/hex.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core {
namespace {

using namespace std::chrono_literals;

std::string hex(base::ByteSpan bytes) {
  return test::to_hex(bytes, "");
}

// The token as independent tools make it: b3sum derives the subkey, Python's
// cryptography package seals.
std::string reference(const std::string& psk, base::ByteSpan salt, std::uint16_t value,
                      std::uint64_t issued) {
  test::TempDir dir;
  // The order, psk then salt, is part of the format: swapping them derives another subkey.
  std::string material = psk + std::string(reinterpret_cast<const char*>(salt.data()), salt.size());
  test::write_file(dir / "material", material);
  std::string subkey = test::run_command(fmt::format(
      "b3sum --no-names --derive-key '{}' '{}'", kAuthTokenContext, (dir / "material").string()));
  // Keeps the 64 hex digits of a 32-byte key and drops the line end after them.
  subkey.resize(64);
  // The plaintext is the byte 2, a big-endian 64-bit time and a 16-bit value; bytes(12) is the
  // all-zero nonce.
  return test::run_command(fmt::format(
      "/usr/bin/python3 -c \"from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "import struct; p = b'\\x02' + struct.pack('>QH', {}, {}); "
      "print(AESGCM(bytes.fromhex('{}')).encrypt(bytes(12), p, None).hex(), end='')\"",
      issued, value, subkey));
}

TEST(AuthToken, MatchesIndependentToolsAndHandlesEdgeCases) {
  std::array<std::uint8_t, 32> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(i * 7);
  // The extra 900 ms must be cut off, not rounded up, to match the whole second given to
  // reference.
  const auto at = std::chrono::system_clock::time_point{} + 1'765'000'000s + 900ms;

  struct Case {
    std::string psk;
    std::uint16_t value;
  } const cases[] = {{"tarnixmx", 0}, {"", 512}, {std::string(100, 'k'), 65535}};
  // The rows include an empty psk and one of 100 bytes, longer than the derived key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psk.size());
    const AuthToken token = seal_auth_token(base::as_bytes(c.psk), salt, c.value, at);
    EXPECT_EQ(hex(token), reference(c.psk, salt, c.value, 1'765'000'000));
  }

  // Before 1970 the issue time is zero.
  const auto before = std::chrono::system_clock::time_point{} - 5s;
  EXPECT_EQ(hex(seal_auth_token(base::as_bytes("k"), salt, 1, before)), reference("k", salt, 1, 0));

  // Same second, same inputs: the same token; another salt: another token.
  EXPECT_EQ(seal_auth_token(base::as_bytes("k"), salt, 1, at),
            seal_auth_token(base::as_bytes("k"), salt, 1, at + 50ms));
  auto other = salt;
  // Flipping a single bit of the salt is enough to change the token.
  other[0] ^= 1;
  EXPECT_NE(seal_auth_token(base::as_bytes("k"), salt, 1, at),
            seal_auth_token(base::as_bytes("k"), other, 1, at));
}

}  // namespace
}  // namespace tarnix::core
