/*
 * Checks base64_decode against a table of accepted and refused texts, including the exact error
 * message, and base64_encode against the openssl command line. The second test also decodes what
 * was encoded, so the two functions must agree with each other.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "openssl_cli.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::crypto {
namespace {

// The bytes member decides which outcome is expected; error is read only when bytes is nullopt.
struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<std::string> bytes;  // decoded, when it decodes
  std::string error;                 // the error text otherwise
};

TEST(Base64, DecodesOnlyWhatTheStrictRulesAllow) {
  // Padding may be short or absent but not excessive. A final group of two symbols carries 12 bits
  // for one byte, so its last four must be zero: in "Zh==" the h is 33, binary 100001, and is
  // refused. With three symbols the last two bits must be zero: 9 is 61, binary 111101. A lone
  // symbol has only 6 bits, too few for a byte, and is reported before any padding after it.
  const DecodeCase cases[] = {
      {"empty", "", "", ""},
      {"full groups", "Zm9vYmFy", "foobar", ""},
      {"canonical padding", "Zm9vYg==", "foob", ""},
      {"fewer padding", "Zm9vYg=", "foob", ""},
      {"no padding", "Zm9vYg", "foob", ""},
      {"three symbols padded", "Zm9vYmE=", "fooba", ""},
      {"three symbols bare", "Zm9vYmE", "fooba", ""},
      {"padding after full group", "Zm9v=", std::nullopt, "excess padding at offset 4"},
      {"padding alone", "=", std::nullopt, "excess padding at offset 0"},
      {"too much padding", "Zm9vYg===", std::nullopt, "excess padding at offset 8"},
      {"too much for three", "Zm9vYmE==", std::nullopt, "excess padding at offset 8"},
      {"symbol after padding", "Zm9vYg=A", std::nullopt, "symbol 0x41 after padding at offset 7"},
      {"padding in the middle", "Zg==Zm9v", std::nullopt, "symbol 0x5a after padding at offset 4"},
      {"single final symbol", "Zm9vY", std::nullopt, "lone final symbol at offset 4"},
      {"single symbol padded", "Zm9vY===", std::nullopt, "lone final symbol at offset 4"},
      {"low bits of two", "Zh==", std::nullopt,
       "non-zero unused bits in the last symbol at offset 1"},
      {"low bits of three", "Zm9=", std::nullopt,
       "non-zero unused bits in the last symbol at offset 2"},
      {"blank", "Zm9v YmFy", std::nullopt, "invalid byte 0x20 at offset 4"},
      {"line break", "Zm9v\nYmFy", std::nullopt, "invalid byte 0x0a at offset 4"},
      {"trailing line break", "Zm9vYmFy\n", std::nullopt, "invalid byte 0x0a at offset 8"},
      {"line break after padding", "Zm9vYg==\n", std::nullopt, "invalid byte 0x0a at offset 8"},
      {"url-safe alphabet", "Zm9v-_", std::nullopt, "invalid byte 0x2d at offset 4"},
      {"non-ascii", "Zm\xc3\xa9", std::nullopt, "invalid byte 0xc3 at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(base::as_text(*got), *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Base64, EncodesLikeOpensslAndDecodesBack) {
  // Every byte value, at lengths that end in each of the three group shapes.
  base::Bytes all(258);
  // The multiplier is odd, so the first 256 entries take every byte value once.
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i * 7 + 3);
  tarnix::test::TempDir dir;
  // Lengths 256, 257 and 258 leave remainders 1, 2 and 0 modulo 3, giving two, one and no padding
  // characters.
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 256, 257, 258}) {
    SCOPED_TRACE(len);
    const base::ByteSpan data(all.data(), len);
    const std::string text = base64_encode(data);
    tarnix::test::write_file(dir / "data", base::as_text(data));
    // With -A openssl writes the text on one line; otherwise long output would contain line breaks
    // that base64_encode does not produce.
    std::string expected =
        tarnix::test::run_command("openssl base64 -A -in '" + (dir / "data").string() + "'");
    while (!expected.empty() && expected.back() == '\n')
      expected.pop_back();
    EXPECT_EQ(text, expected);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, base::Bytes(data.begin(), data.end()));
  }
}

}  // namespace
}  // namespace tarnix::crypto
