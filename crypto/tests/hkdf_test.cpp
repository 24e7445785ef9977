/*
 * Checks HKDF against published vectors and at the edges of its permitted output length. Both
 * tests walk a table in the same way: the caller sizes a buffer, hkdf fills it, and the size of
 * that buffer is the requested length, so there is no separate length argument. The first test
 * compares the bytes, the second looks only at success or the OutputLength error.
 */
#include "crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.hpp"

namespace tarnix::crypto {
namespace {

// Gives n consecutive byte values starting at first; the cast wraps them past 0xff. run(0xf0, 10)
// is f0 to f9, and run(0xb0, 80) ends exactly at ff, since 0xb0 + 79 = 0xff.
base::Bytes run(std::uint8_t first, std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(Hkdf, Rfc5869Vectors) {
  // RFC 5869 appendix A: A.1 to A.3 with SHA-256, A.4 to A.7 with SHA-1. An
  // empty salt stands for "not provided" (A.3, A.6, A.7).
  const struct {
    const char* name;
    HkdfHash hash;
    base::Bytes ikm;
    base::Bytes salt;
    base::Bytes info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"A.1", HkdfHash::Sha256, base::Bytes(22, 0x0b), run(0x00, 13), run(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", HkdfHash::Sha256, run(0x00, 80), run(0x60, 80), run(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       HkdfHash::Sha256,
       base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"A.4", HkdfHash::Sha1, base::Bytes(11, 0x0b), run(0x00, 13), run(0xf0, 10), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"A.5", HkdfHash::Sha1, run(0x00, 80), run(0x60, 80), run(0xb0, 80), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202"
       "b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"A.6",
       HkdfHash::Sha1,
       base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {"A.7",
       HkdfHash::Sha1,
       base::Bytes(22, 0x0c),
       {},
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes okm(c.length);
    ASSERT_TRUE(hkdf(c.hash, c.ikm, c.salt, c.info, okm).has_value());
    EXPECT_EQ(test::hex(okm), c.okm);
  }
}

TEST(Hkdf, OutputLengthLimits) {
  const base::Bytes ikm(16, 1);
  // HKDF can expand to at most 255 hash blocks: 255 * 20 = 5100 bytes for SHA-1 and 255 * 32 =
  // 8160 for SHA-256. Each limit is paired with the next length up, and a request for no bytes at
  // all is refused too.
  const struct {
    HkdfHash hash;
    std::size_t length;
    bool ok;
  } cases[] = {
      {HkdfHash::Sha1, 0, false},     {HkdfHash::Sha1, 1, true},
      {HkdfHash::Sha1, 5100, true},   {HkdfHash::Sha1, 5101, false},
      {HkdfHash::Sha256, 8160, true}, {HkdfHash::Sha256, 8161, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    base::Bytes okm(c.length);
    auto result = hkdf(c.hash, ikm, {}, {}, okm);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), HkdfError::OutputLength);
    }
  }
}

}  // namespace
}  // namespace tarnix::crypto
