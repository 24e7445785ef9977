/*
 * Checks how a configured Shadowsocks password text is put together and turned into keys. The
 * first test joins identity keys and password with colons; the others give such text to
 * parse_identity_keys and compare the keys as hex. The AEAD methods derive one key from the whole
 * text, checked against openssl, while the 2022 methods decode base64 of an exact length, with
 * identity keys in front for the two AES ones. Refusals are compared by error kind and full text.
 */
#include "core/outbound/shadowsocks_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "openssl_cli.hpp"

namespace tarnix::core {
namespace {

using M = ShadowsocksMethod;
using crypto::test::hex;

// Keys as base64 and the hex of their bytes.
constexpr const char* kK16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kK16Hex = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kK32Hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kI16 = "EREREREREREREREREREREQ==";
constexpr const char* kI16Hex = "11111111111111111111111111111111";
constexpr const char* kI32a = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=";
constexpr const char* kI32aHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
// The / and + characters here make this key also a check that the standard base64 alphabet is
// decoded.
constexpr const char* kI32b = "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA=";
constexpr const char* kI32bHex = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0";
// One byte short of 32 and, on the next line, one byte over; neither has a hex form because both
// appear only in refused cases.
constexpr const char* kK31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
constexpr const char* kK33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

std::string cat(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const auto& p : pieces)
    out += p;
  return out;
}

// A colon follows each identity key and none is added otherwise: {"a", "b"} with "p" gives
// "a:b:p", and no identity keys with "p" gives just "p".
TEST(ShadowsocksKeys, JoinPutsIdentityKeysBeforeThePassword) {
  const struct {
    std::vector<std::string> identity_keys;
    std::string password;
    std::string joined;
  } cases[] = {
      {{}, "p", "p"},
      {{}, "", ""},
      {{"a", "b"}, "p", "a:b:p"},
      {{"a", "b", "c"}, "p", "a:b:c:p"},
      {{"a"}, "", "a:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(join_shadowsocks_password(c.identity_keys, c.password).text(), c.joined);
  }
}

TEST(ShadowsocksKeys, AeadMethodsDeriveTheKeyLikeOpenssl) {
  // The whole text is the password, identity keys joined in front included.
  const struct {
    M method;
    const char* cipher;  // the openssl cipher of the same key length
  } methods[] = {{M::Aes128Gcm, "aes-128-cbc"}, {M::Aes256Gcm, "aes-256-cbc"}};
  for (const auto& m : methods) {
    for (std::string password : {"", "p", "a:b:p", "correct horse battery staple"}) {
      SCOPED_TRACE(password + " / " + m.cipher);
      auto keys = parse_identity_keys(m.method, password);
      // ASSERT leaves the test on a refusal, before keys is dereferenced below; the message is
      // only built on failure, when error() exists.
      ASSERT_TRUE(keys.has_value()) << keys.error().display();
      EXPECT_EQ(hex(keys->key.view()), crypto::test::openssl_bytes_to_key(m.cipher, password));
      // Colons are not separators for these methods, so "a:b:p" must yield no identity keys
      // either.
      EXPECT_TRUE(keys->identity_keys.empty());
    }
  }
}

// The text is split at colons for the AES methods, the last piece being the user key and those
// before it identity keys, numbered from 1 in errors. Each piece must decode to the method's key
// length, so with "%%" as the second of two identity keys the error names key 2. The ChaCha20
// method has no identity keys: a colon makes the whole text fail as its one key.
TEST(ShadowsocksKeys, Methods2022DecodeBase64Keys) {
  const std::string aes128_err =
      "shadowsocks key of 2022-blake3-aes-128-gcm must be 16 bytes of base64";
  const std::string aes256_err =
      "shadowsocks key of 2022-blake3-aes-256-gcm must be 32 bytes of base64";
  const std::string chacha_err =
      "shadowsocks key of 2022-blake3-chacha20-poly1305 must be 32 bytes of base64";
  const struct {
    const char* name;
    M method;
    std::string text;
    std::optional<std::string> key;  // hex, when accepted
    // Hex too, in the order of the text; left empty for refused cases, which do not read it.
    std::vector<std::string> identity_keys;
    std::string error;
  } cases[] = {
      {"aes-128 key", M::Blake3Aes128Gcm, kK16, kK16Hex, {}, ""},
      {"padding left out", M::Blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODw", kK16Hex, {}, ""},
      {"aes-256 key", M::Blake3Aes256Gcm, kK32, kK32Hex, {}, ""},
      {"aes-256 unpadded",
       M::Blake3Aes256Gcm,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
       kK32Hex,
       {},
       ""},
      {"chacha key", M::Blake3Chacha20Poly1305, kK32, kK32Hex, {}, ""},
      {"one identity key", M::Blake3Aes128Gcm, cat({kI16, ":", kK16}), kK16Hex, {kI16Hex}, ""},
      {"identity keys in order",
       M::Blake3Aes256Gcm,
       cat({kI32a, ":", kI32b, ":", kK32}),
       kK32Hex,
       {kI32aHex, kI32bHex},
       ""},
      {"aes-128 with a 32-byte key", M::Blake3Aes128Gcm, kK32, std::nullopt, {}, aes128_err},
      {"31 bytes", M::Blake3Aes256Gcm, kK31, std::nullopt, {}, aes256_err},
      {"33 bytes", M::Blake3Aes256Gcm, kK33, std::nullopt, {}, aes256_err},
      {"not base64", M::Blake3Aes256Gcm, "not base64!", std::nullopt, {}, aes256_err},
      {"trailing line break", M::Blake3Aes128Gcm, cat({kK16, "\n"}), std::nullopt, {}, aes128_err},
      {"empty", M::Blake3Chacha20Poly1305, "", std::nullopt, {}, chacha_err},
      {"empty user key", M::Blake3Aes256Gcm, cat({kI32a, ":"}), std::nullopt, {}, aes256_err},
      {"identity key of another length",
       M::Blake3Aes256Gcm,
       cat({kI16, ":", kK32}),
       std::nullopt,
       {},
       "shadowsocks identity key 1 of 2022-blake3-aes-256-gcm must be 32 bytes of base64"},
      {"second identity key bad",
       M::Blake3Aes256Gcm,
       cat({kI32a, ":%%:", kK32}),
       std::nullopt,
       {},
       "shadowsocks identity key 2 of 2022-blake3-aes-256-gcm must be 32 bytes of base64"},
      {"empty identity key",
       M::Blake3Aes128Gcm,
       cat({":", kK16}),
       std::nullopt,
       {},
       "shadowsocks identity key 1 of 2022-blake3-aes-128-gcm must be 16 bytes of base64"},
      {"chacha has no identity keys",
       M::Blake3Chacha20Poly1305,
       cat({kI32a, ":", kK32}),
       std::nullopt,
       {},
       chacha_err},
      {"method not accepted",
       M::Chacha20IetfPoly1305,
       "p",
       std::nullopt,
       {},
       "unsupported shadowsocks method 'chacha20-ietf-poly1305' (only aes-128-gcm, aes-256-gcm, "
       "2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, 2022-blake3-chacha20-poly1305 are "
       "supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = parse_identity_keys(c.method, c.text);
    if (c.key) {
      ASSERT_TRUE(keys.has_value()) << keys.error().display();
      EXPECT_EQ(hex(keys->key.view()), *c.key);
      // Hex strings let a single comparison check count, order and bytes at once.
      std::vector<std::string> identity;
      for (const auto& k : keys->identity_keys)
        identity.push_back(hex(k.view()));
      EXPECT_EQ(identity, c.identity_keys);
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().kind(), OutboundError::Kind::ParseMethodErr);
      // The full text is compared, so rewording a message or changing the list of supported
      // methods in it breaks this table.
      EXPECT_EQ(keys.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnix::core
