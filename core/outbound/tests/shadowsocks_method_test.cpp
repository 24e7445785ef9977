/*
 * Checks the mapping from method names to ShadowsocksMethod values in two steps. One test takes
 * each canonical name back through lookup_method; the other gives configured strings to
 * check_shadowsocks_method, which accepts five of the seven listed methods and refuses with one of
 * two messages. Which message it is depends on whether the name is known at all.
 */
#include "core/outbound/shadowsocks_method.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core {
namespace {

using M = ShadowsocksMethod;

// A method added to the enum has its name tested only once it is listed here too.
constexpr M kAll[] = {M::None,
                      M::Aes128Gcm,
                      M::Aes256Gcm,
                      M::Chacha20IetfPoly1305,
                      M::Blake3Aes128Gcm,
                      M::Blake3Aes256Gcm,
                      M::Blake3Chacha20Poly1305};

// Starts with the quote that closes the method name, so an expected text is the opening words, the
// canonical name and this tail.
const std::string kUnsupportedTail =
    "' (only aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
    "2022-blake3-chacha20-poly1305 are supported)";

TEST(ShadowsocksMethod, CanonicalNamesSelectTheirOwnMethod) {
  for (M method : kAll) {
    SCOPED_TRACE(std::string(canonical_name(method)));
    EXPECT_EQ(lookup_method(canonical_name(method)), method);
  }
}

// A known but refused method is quoted by its canonical name ("Plain" gives 'none'), an unknown
// one exactly as configured. The Kelvin sign literal is split after \xaa because a hex escape
// takes every hex digit that follows and would swallow "e3".
TEST(ShadowsocksMethod, CheckAcceptsOrRefusesWithTheExactText) {
  const struct {
    const char* name;
    std::string configured;
    std::optional<M> accepted;
    std::string error;  // the ParseMethodErr text otherwise
  } cases[] = {
      {"aes-128-gcm", "aes-128-gcm", M::Aes128Gcm, ""},
      {"aes-256-gcm", "aes-256-gcm", M::Aes256Gcm, ""},
      {"upper case", "AES-256-GCM", M::Aes256Gcm, ""},
      {"2022 aes-128", "2022-blake3-aes-128-gcm", M::Blake3Aes128Gcm, ""},
      {"2022 aes-256 mixed case", "2022-Blake3-AES-256-GCM", M::Blake3Aes256Gcm, ""},
      {"2022 chacha", "2022-blake3-chacha20-poly1305", M::Blake3Chacha20Poly1305, ""},
      // U+212A KELVIN SIGN lower-cases to "k".
      {"kelvin sign",
       "2022-bla\xe2\x84\xaa"
       "e3-aes-128-gcm",
       M::Blake3Aes128Gcm, ""},
      {"none", "none", std::nullopt, "unsupported shadowsocks method 'none" + kUnsupportedTail},
      {"plain names none", "Plain", std::nullopt,
       "unsupported shadowsocks method 'none" + kUnsupportedTail},
      {"chacha20-ietf", "CHACHA20-IETF-POLY1305", std::nullopt,
       "unsupported shadowsocks method 'chacha20-ietf-poly1305" + kUnsupportedTail},
      {"outside the table", "rc4-md5", std::nullopt, "bad shadowsocks method 'rc4-md5'"},
      {"quoted as configured", "RC4-MD5", std::nullopt, "bad shadowsocks method 'RC4-MD5'"},
      {"blank kept", " aes-128-gcm", std::nullopt, "bad shadowsocks method ' aes-128-gcm'"},
      {"empty", "", std::nullopt, "bad shadowsocks method ''"},
      {"other non-ascii", "a\xc3\xa9s-128-gcm", std::nullopt,
       "bad shadowsocks method 'a\xc3\xa9s-128-gcm'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_shadowsocks_method(c.configured);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.accepted);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), OutboundError::Kind::ParseMethodErr);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnix::core
