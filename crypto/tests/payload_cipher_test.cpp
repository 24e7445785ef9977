/*
 * Checks the payload cipher, the AES-CBC layer and the API path scramble, mostly against the
 * openssl command line. A payload travels as UTF-8 text, AES-256-CBC with padding, then base64;
 * decryption undoes these in reverse, and the failure code tells which stage refused. The tests
 * build inputs that break one stage at a time. They use the key of the current build, so expected
 * ciphertexts are computed at run time, except for the shared vectors, which apply to one key
 * only.
 */
#include "crypto/payload_cipher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/aes_cbc.hpp"
#include "crypto/base64.hpp"
#include "openssl_cli.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::crypto {
namespace {

constexpr PayloadKey kKey = build::kPayloadKey;

// With pad false openssl adds no padding, so plain must be a whole number of 16-byte blocks. This
// lets a test choose the final bytes that decryption will take for padding.
std::string openssl_payload(std::string_view plain, bool pad = true) {
  return test::openssl_encrypt("aes-256-cbc", kKey, base::as_bytes(plain), pad);
}

TEST(PayloadCipher, MatchesOpensslBothWays) {
  const std::string inputs[] = {
      "",
      "{\"a\":1}",
      "0123456789abcdef",  // whole blocks: a full block of padding follows
      "{\"token\":\"t\xc3\xa9st\",\"uid\":7,\"flag\":true,\"rpath\":\"/\xe4\xb8\xad\"}",
  };
  for (const auto& plain : inputs) {
    SCOPED_TRACE(plain);
    const std::string expected = openssl_payload(plain);
    EXPECT_EQ(encrypt_payload(plain, kKey), expected);
    auto back = decrypt_payload(expected, kKey);
    ASSERT_TRUE(back.has_value()) << failure_code(back.error());
    EXPECT_EQ(*back, plain);
  }
  // Even an empty text gets a full block of padding: 16 bytes make 24 base64 characters ending in
  // two equals signs. Sixteen bytes of text grow to 32, hence 44 characters.
  const std::string empty = encrypt_payload("", kKey);
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(encrypt_payload("0123456789abcdef", kKey).size(), 44u);
}

// The vectors the UI's tests read too.
TEST(PayloadCipher, AgreesWithTheSharedVectors) {
  std::ifstream in(TARNIX_PAYLOAD_VECTORS);
  const auto v = nlohmann::json::parse(in);
  std::string key_hex;
  for (const auto b : kKey)
    key_hex += fmt::format("{:02x}", b);
  // The stored ciphertexts hold for one key only, so a build with another key skips them rather
  // than failing.
  if (v["key"] != key_hex) GTEST_SKIP() << "this build has its own payload key";
  for (const auto& c : v["cases"]) {
    const std::string plain = c["plain"], cipher = c["cipher"];
    EXPECT_EQ(encrypt_payload(plain, kKey), cipher);
    EXPECT_EQ(decrypt_payload(cipher, kKey), plain);
  }
  EXPECT_EQ(decrypt_payload(v["not_utf8"]["cipher"].get<std::string>(), kKey),
            std::unexpected(PayloadFailure::NotUtf8));
}

TEST(PayloadCipher, FailureCodes) {
  // 20 plaintext bytes give two blocks, whose base64 ends in one "=".
  const std::string good = openssl_payload("{\"server\":\"example\"}");
  ASSERT_TRUE(good.ends_with("=") && !good.ends_with("=="));
  std::string with_break = good;
  with_break.insert(10, "\n");
  std::string with_blank = good;
  with_blank.insert(10, " ");
  // Valid base64, but 20 bytes are not a whole number of blocks, so the refusal comes from
  // decryption and not from decoding.
  const std::string twenty_bytes = base64_encode(base::Bytes(20, 0x41));
  const std::string not_utf8 = openssl_payload("ok \xff\xfe");
  // Whole blocks without padding: the last byte is not a valid pad length,
  // or claims more pad bytes than carry its value.
  const std::string pad_zero = openssl_payload(std::string(15, 'a') + '\x00', false);
  // 0x11 is 17, one more than the largest pad a 16-byte block can carry.
  const std::string pad_seventeen = openssl_payload(std::string(15, 'a') + '\x11', false);
  // The last byte, 2, claims two pad bytes of value 2, but the one before it is 1.
  const std::string pad_mismatch = openssl_payload(std::string(14, 'a') + "\x01\x02", false);

  struct Case {
    const char* name;
    std::string text;
    std::int32_t code;
  };
  // Code -1 goes with text that is not acceptable base64, 0 with a ciphertext or padding that does
  // not decrypt, and -2 with a plaintext that decrypts but is not UTF-8.
  const Case cases[] = {
      {"empty text has nothing to unpad", "", 0},
      {"line break", with_break, -1},
      {"blank", with_blank, -1},
      {"20 bytes", twenty_bytes, 0},
      {"padding byte 0", pad_zero, 0},
      {"padding byte 17", pad_seventeen, 0},
      {"padding bytes differ", pad_mismatch, 0},
      {"plaintext not UTF-8", not_utf8, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decrypt_payload(c.text, kKey);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(failure_code(got.error()), c.code);
    // A refused input leaves nothing in libcrypto's queue for later callers.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }

  // The trailing equals sign is optional when decoding: 43 characters give the same 32 bytes as
  // 44.
  auto unpadded = decrypt_payload(good.substr(0, good.size() - 1), kKey);
  ASSERT_TRUE(unpadded.has_value());
  EXPECT_EQ(*unpadded, "{\"server\":\"example\"}");
}

TEST(AesCbc, KeyLengthSelectsTheVariant) {
  const base::Bytes key(32, 0);
  base::Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string plain = "settings text of some length, 45 bytes long.";
  for (auto [size, cipher] : {std::pair<std::size_t, const char*>{16, "aes-128-cbc"},
                              {24, "aes-192-cbc"},
                              {32, "aes-256-cbc"}}) {
    SCOPED_TRACE(cipher);
    // Only the length of the span picks the AES variant, so prefixes of one buffer serve as all
    // three keys.
    const base::ByteSpan k(bytes.data(), size);
    auto sealed = aes_cbc_encrypt(k, base::as_bytes(plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(base64_encode(*sealed), test::openssl_encrypt(cipher, k, base::as_bytes(plain)));
    auto opened = aes_cbc_decrypt(k, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(base::as_text(*opened), plain);
  }
  for (std::size_t size : {0, 15, 20, 33}) {
    SCOPED_TRACE(size);
    const base::ByteSpan k(bytes.data(), size);
    EXPECT_EQ(aes_cbc_encrypt(k, base::as_bytes(plain)).error(), AesCbcError::KeyLength);
    // One whole block is a legal input length, which leaves the key length as the only reason to
    // refuse.
    EXPECT_EQ(aes_cbc_decrypt(k, base::Bytes(16)).error(), AesCbcError::KeyLength);
  }
  // The key length is valid here, so the input has to be what is refused: nothing at all, or 20
  // bytes, which is not a multiple of 16.
  EXPECT_EQ(aes_cbc_decrypt(key, {}).error(), AesCbcError::InputLength);
  EXPECT_EQ(aes_cbc_decrypt(key, base::Bytes(20)).error(), AesCbcError::InputLength);
}

TEST(PayloadCipher, ApiPathScrambleIsTheKeyRepeated) {
  // Zero bytes unscramble to the key itself, repeating after 32 bytes.
  const base::Bytes zeros(40, 0);
  const base::Bytes out = unscramble_api_path(zeros, kKey);
  ASSERT_EQ(out.size(), 40u);
  // Forty bytes run eight past the end of the key, so out[32] has to equal kKey[0] again.
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], kKey[i % 32]) << i;
  const std::string path = "/api/v1/report/flow";
  // The same function scrambles and unscrambles, as with XOR: applying it to the plain path gives
  // the stored form, and applying it again gives the path back.
  const base::Bytes stored = unscramble_api_path(base::as_bytes(path), kKey);
  EXPECT_EQ(base::as_text(unscramble_api_path(stored, kKey)), path);
}

}  // namespace
}  // namespace tarnix::crypto
