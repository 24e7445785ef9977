// Each test runs in a process of its own (CTest), so the link key slot starts
// absent in every test.
#include "core/runtime/link_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.hpp"

namespace tarnix::core {
namespace {

const std::string kSettings = R"({"type":"vless","server":"example.com","port":443})";
const std::string kToken32 = "0123456789abcdefghijklmnopqrstuv";

std::string link_for(std::string_view cipher, std::string_view token, std::string_view plain) {
  return crypto::test::openssl_encrypt(cipher, base::as_bytes(token), base::as_bytes(plain));
}

// A decoded link gives 1, which differs from the failure codes expected here: -1 for a broken
// lock, -2 for an undecodable text and -3 for no key.
std::int32_t code_of(std::string_view text) {
  auto got = transfer_link(text);
  return got ? 1 : failure_code(got.error());
}

TEST(LinkKey, NoKeyBeforeAnySetup) {
  const std::string link = link_for("aes-256-cbc", kToken32, kSettings);
  // The missing key is noticed before the text is looked at: even an empty text and plain settings
  // give -3, where they give -2 once a key is stored.
  for (const std::string& text : {link, "enc://" + link, std::string(), kSettings})
    EXPECT_EQ(code_of(text), -3) << text;
}

TEST(LinkKey, TokenLengthSelectsTheCipher) {
  const struct {
    std::string token;
    const char* cipher;
  } cases[] = {
      {"0123456789abcdef", "aes-128-cbc"},
      {"0123456789abcdefghijklmn", "aes-192-cbc"},
      {kToken32, "aes-256-cbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    // Each store replaces the key of the round before. The token's bytes are the AES key as they
    // stand, so 16, 24 and 32 bytes select AES-128, AES-192 and AES-256.
    ASSERT_TRUE(store_link_key(c.token));
    const std::string link = link_for(c.cipher, c.token, kSettings);
    for (const std::string& text : {link, "enc://" + link}) {
      auto got = transfer_link(text);
      ASSERT_TRUE(got.has_value()) << failure_code(got.error());
      EXPECT_EQ(*got, kSettings);
    }
  }
}

TEST(LinkKey, UndecodableTexts) {
  ASSERT_TRUE(store_link_key(kToken32));
  const std::string link = link_for("aes-256-cbc", kToken32, kSettings);
  std::string broken_line = link;
  broken_line.insert(8, "\n");
  // The last row decrypts properly under the stored key, but its plain text holds the bytes C0 AF,
  // which are not valid UTF-8.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"prefix alone", "enc://"},
      {"empty", ""},
      {"upper-case prefix", "ENC://" + link},
      {"prefix twice", "enc://enc://" + link},
      {"plain settings", kSettings},
      {"line break", "enc://" + broken_line},
      {"other key", link_for("aes-256-cbc", "vutsrqponmlkjihgfedcba9876543210", kSettings)},
      {"not UTF-8", link_for("aes-256-cbc", kToken32, "{\"a\":\"\xc0\xaf\"}")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(c.text), -2) << c.name;
}

TEST(LinkKey, KeyOfNoAesLengthDecodesNothing) {
  // 20 bytes, and an empty token (a present, empty key).
  for (const std::string token : {"0123456789abcdefghij", ""}) {
    ASSERT_TRUE(store_link_key(token));
    // Encrypted under the first 16 bytes of the 20-byte token, so the link would decode if an
    // overlong key were cut down to a valid length.
    const std::string link = link_for("aes-128-cbc", kToken32.substr(0, 16), kSettings);
    EXPECT_EQ(code_of(link), -2) << token;
    EXPECT_EQ(code_of("enc://" + link), -2) << token;
  }
}

TEST(LinkKey, BrokenLockRefusesBothWays) {
  ASSERT_TRUE(store_link_key(kToken32));
  const std::string link = link_for("aes-256-cbc", kToken32, kSettings);
  // The link decodes while the lock is intact, so the -1 below comes from the broken lock alone.
  ASSERT_TRUE(transfer_link(link).has_value());
  link_key_slot().mark_broken();
  EXPECT_EQ(code_of(link), -1);
  EXPECT_FALSE(store_link_key(kToken32));
  EXPECT_EQ(code_of(link), -1);
}

}  // namespace
}  // namespace tarnix::core
