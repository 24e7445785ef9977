// The cipher suite names: the registry's names across its ranges, the legacy
// codes, and no name for codes outside the named ranges.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/codec/codes.hpp"

namespace tarnix::tls {
namespace {

// Checks code_name and debug_text for CipherSuite codes in two complementary ways. A table
// compares chosen codes, many at the edges of ranges, with their exact name or with no name, and a
// sweep over all 16-bit values checks that names exist only inside a list of inclusive ranges. The
// table fixes spelling and the sweep fixes coverage, so naming a further code means changing the
// range list and the total, plus any table row that expects that code to be nameless.
struct NameCase {
  std::uint16_t code;
  std::optional<std::string_view> name;
};

TEST(CipherSuiteNames, NamesAcrossTheRangesAndTheirEdges) {
  const std::vector<NameCase> cases = {
      {0x0000, "TLS_NULL_WITH_NULL_NULL"},
      {0x001C, "SSL_FORTEZZA_KEA_WITH_NULL_SHA"},
      {0x001E, "TLS_KRB5_WITH_DES_CBC_SHA"},
      {0x0047, "TLS_ECDH_ECDSA_WITH_NULL_SHA_draft"},
      {0x005C, "TLS_ECDH_anon_EXPORT_WITH_RC4_40_SHA_draft"},
      {0x005D, std::nullopt},
      {0x0060, "TLS_RSA_EXPORT1024_WITH_RC4_56_MD5"},
      {0x006D, "TLS_DH_anon_WITH_AES_256_CBC_SHA256"},
      {0x006E, std::nullopt},
      {0x0072, "TLS_DHE_DSS_WITH_3DES_EDE_CBC_RMD"},
      {0x0075, std::nullopt},
      {0x007F, std::nullopt},
      {0x0083, "TLS_GOSTR341001_WITH_NULL_GOSTR3411"},
      {0x00C5, "TLS_DH_anon_WITH_CAMELLIA_256_CBC_SHA256"},
      {0x00C6, std::nullopt},
      {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
      {0x1300, std::nullopt},
      {0x1301, "TLS13_AES_128_GCM_SHA256"},
      {0x1305, "TLS13_AES_128_CCM_8_SHA256"},
      {0x1306, std::nullopt},
      {0x5600, std::nullopt},
      {0xC000, std::nullopt},
      {0xC001, "TLS_ECDH_ECDSA_WITH_NULL_SHA"},
      {0xC0AA, "TLS_PSK_DHE_WITH_AES_128_CCM_8"},
      {0xC0AF, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8"},
      {0xC0B0, std::nullopt},
      {0xCCA7, std::nullopt},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCAF, std::nullopt},
      {0xFEFD, std::nullopt},
      {0xFEFE, "SSL_RSA_FIPS_WITH_DES_CBC_SHA"},
      {0xFEFF, "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA"},
      {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Comparing optionals checks presence and text together: an empty result matches only a
    // nullopt row.
    EXPECT_EQ(code_name(CipherSuite{c.code}), c.name);
  }
  // A code without a name falls back to the type name and four hex digits, while a named one
  // prints the bare name.
  EXPECT_EQ(debug_text(CipherSuite{0x5600}), "CipherSuite(0x5600)");
  EXPECT_EQ(debug_text(CipherSuite::TLS13_AES_256_GCM_SHA384), "TLS13_AES_256_GCM_SHA384");
}

// Every code of the named ranges has a name, and no other code has one.
TEST(CipherSuiteNames, NamesExactlyTheListedRanges) {
  const std::vector<std::pair<unsigned, unsigned>> ranges = {
      {0x0000, 0x005C}, {0x0060, 0x006D}, {0x0072, 0x0074}, {0x0077, 0x0079},
      {0x007C, 0x007E}, {0x0080, 0x00C5}, {0x00FF, 0x00FF}, {0x1301, 0x1305},
      {0xC001, 0xC0AF}, {0xCCA8, 0xCCAE}, {0xFEFE, 0xFEFF},
  };
  unsigned named = 0;
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    bool listed = false;
    for (auto [first, last] : ranges)
      listed = listed || (code >= first && code <= last);
    auto name = code_name(CipherSuite{static_cast<std::uint16_t>(code)});
    EXPECT_EQ(name.has_value(), listed) << std::hex << code;
    if (name) {
      ++named;
      EXPECT_TRUE(name->starts_with("TLS_") || name->starts_with("TLS13_") ||
                  name->starts_with("SSL_"))
          << *name;
    }
  }
  // The sum of the range sizes, for example 93 for 0x0000 to 0x005C and 175 for 0xC001 to 0xC0AF.
  // It catches an edit that changes the names and the range list alike, which the per-code check
  // would accept.
  EXPECT_EQ(named, 376u);
}

}  // namespace
}  // namespace tarnix::tls
