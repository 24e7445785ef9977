// The VLESS user id text rules and the request header bytes.
#include "core/outbound/vless/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/outbound/vless/user_id.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::vless {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using test::hex;

// The 16 bytes that each spelling in the first test must parse to.
const Bytes kIdBytes = hex("b831381d63244d53ad4f8cda48b30811");

// Hyphens are dropped wherever they stand, doubled, leading or trailing, and letter case does not
// matter; just the 32 digits left over count.
TEST(VlessUserId, SpellingsOfOneId) {
  const char* spellings[] = {
      "b831381d63244d53ad4f8cda48b30811",       "b831381d-6324-4d53-ad4f-8cda48b30811",
      "B831381D-6324-4D53-AD4F-8CDA48B30811",   "--b831381d63244d53ad4f8cda48b30811-",
      "b8-31-381d6324-4d53ad4f8cd--a48b308-11",
  };
  for (const char* text : spellings) {
    SCOPED_TRACE(text);
    const auto id = parse_vless_uuid(text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(Bytes(id->begin(), id->end()), kIdBytes);
  }
}

// The length is checked first, in bytes and after hyphens are removed: the first text has
// 8+4+4+4+11 = 31 digits, while underscores stay and make 36. Then the text is read in pairs, and
// the error quotes the first pair that is not hex, so "b8310g..." passes b8 and 31 and fails at
// "0g".
TEST(VlessUserId, MalformedTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b3081", "expected 32 hex chars, got 31"},
      {"b831381d_6324_4d53_ad4f_8cda48b30811", "expected 32 hex chars, got 36"},
      {"", "expected 32 hex chars, got 0"},
      {"b8310g1d63244d53ad4f8cda48b30811", "invalid hex '0g': invalid digit found in string"},
      {"b831381d63244d53ad4f8cda48b308 1", "invalid hex ' 1': invalid digit found in string"},
      {"++31381d63244d53ad4f8cda48b30811", "invalid hex '++': invalid digit found in string"},
      {"b831381d63244d53ad4f8cda48b3081+", "invalid hex '1+': invalid digit found in string"},
      // 31 ASCII bytes and a two-byte character: the last pair cuts it.
      {"b831381d63244d53ad4f8cda48b3081\xc3\xa9", "expected 32 hex chars, got 33"},
      {"b831381d63244d53ad4f8cda48b308\xc3\xa9",
       "invalid hex '\xc3\xa9': invalid digit found in string"},
      // A pair boundary inside a character: the cut bytes are escaped.
      {"b831381d63244d53ad4f8cda48b30\xc3\xa9"
       "1",
       "invalid hex '0\\xc3': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = parse_vless_uuid(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
  }
}

// A '+' and one digit read as that digit, as an unsigned number would.
TEST(VlessUserId, PlusSignPairs) {
  // Three signed pairs and 26 plain digits make the 32 characters required. The pairs "+a", "+F"
  // and "+0" give 0a, 0f and 00, and the ordinary pair b8 follows as the fourth byte.
  const auto id = parse_vless_uuid("+a+F+0b831381d63244d53ad4f8cda48");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(Bytes(id->begin(), id->begin() + 4), hex("0a 0f 00 b8"));
}

// The expected bytes are a 00, the 16 id bytes, 00 and 01, then the port in big-endian order, the
// address type and the address. The port comes before the address: 443 is 01bb, then 01 and the
// four IPv4 bytes. A domain has type 02 and a length byte before its text.
TEST(VlessRequest, HeaderBytes) {
  const auto id = *parse_vless_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  const std::string id_hex = "b831381d63244d53ad4f8cda48b30811";
  const std::string long_name(255, 'n');
  const struct {
    const char* name;
    Address target;
    Bytes header;
  } cases[] = {
      {"IPv4", Address::ip(asio::ip::make_address("1.2.3.4"), 443),
       hex("00" + id_hex + "00 01 01bb 01 01020304")},
      {"IPv6", Address::ip(asio::ip::make_address("2001:db8::1"), 8080),
       hex("00" + id_hex + "00 01 1f90 03 20010db8000000000000000000000001")},
      {"domain", Address::domain("abc", 80), hex("00" + id_hex + "00 01 0050 02 03 616263")},
      {"longest domain", Address::domain(long_name, 1),
       [&] {
         // The length byte ff is 255, the most one byte can hold, so this is the longest name the
         // header can carry.
         Bytes b = hex("00" + id_hex + "00 01 0001 02 ff");
         b.insert(b.end(), long_name.begin(), long_name.end());
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = encode_vless_request(id, c.target);
    ASSERT_TRUE(header.has_value()) << header.error().debug();
    EXPECT_EQ(*header, c.header);
  }
  // These sizes check the table itself. Before the address come 1+16+1+1+2+1 = 22 bytes; IPv4 adds
  // 4, IPv6 adds 16, and "abc" adds 4 with its length byte.
  EXPECT_EQ(cases[0].header.size(), 26u);
  EXPECT_EQ(cases[1].header.size(), 38u);
  EXPECT_EQ(cases[2].header.size(), 26u);
}

// One byte more than the longest name accepted above: 256 does not fit the length byte, so
// encoding must fail rather than wrap the length. The name alone decides this, so a default user
// id will do.
TEST(VlessRequest, NameTooLongHasNoHeader) {
  const auto header = encode_vless_request(UserId{}, Address::domain(std::string(256, 'n'), 80));
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().kind(), base::IoKind::InvalidInput);
  EXPECT_EQ(header.error().display(), "address domain name longer than 255 bytes");
}

}  // namespace
}  // namespace tarnix::core::vless
