/*
 * Checks the two outside forms of an address, text and wire bytes, in both directions. Tables pair
 * an address with its exact form and then read that form back, so writer and reader are held to
 * the same format and not just to each other. Separate tables cover refused input, where the
 * particular error matters as well as the failure. The small helpers at the top build addresses
 * and byte strings for the rows.
 */
#include "core/common/address.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/hex.hpp"

namespace tarnix::core {
namespace {

namespace ip = boost::asio::ip;
using base::Bytes;

using test::hex;

// Joins the parts in order, so a row can mix hex fields with readable text.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text_bytes(std::string_view text) {
  auto span = base::as_bytes(text);
  return Bytes(span.begin(), span.end());
}

Address v4(const char* text, std::uint16_t port) {
  return Address::ip(ip::make_address_v4(text), port);
}
// The scope id is set on the address itself, apart from the text, and 0 means none.
Address v6(const char* text, std::uint16_t port, unsigned scope = 0) {
  auto address = ip::make_address_v6(text);
  address.scope_id(scope);
  return Address::ip(address, port);
}

TEST(ParseAddress, TextForms) {
  // The rows show two stages: a full socket address is tried first, then the text is split at its
  // first ':' into name and port. The second stage is looser: the port may have one '+' and
  // leading zeros, and a second ':' ends it, so "host:80:extra" gives port 80. "[fe80::1%eth0]:80"
  // fails both, since the split leaves an empty port.
  const struct {
    std::string_view text;
    std::optional<Address> parsed;  // empty: fails with the whole text
  } cases[] = {
      {"192.0.2.1:443", v4("192.0.2.1", 443)},
      {"0.0.0.0:0", v4("0.0.0.0", 0)},
      {"255.255.255.255:65535", v4("255.255.255.255", 65535)},
      {"[::1]:53", v6("::1", 53)},
      {"[2001:DB8::1]:8443", v6("2001:db8::1", 8443)},
      {"[::ffff:192.0.2.1]:80", v6("::ffff:192.0.2.1", 80)},
      {"[fe80::1%3]:80", v6("fe80::1", 80, 3)},
      {"192.0.2.1:0080", v4("192.0.2.1", 80)},
      {"example.com:443", Address::domain("example.com", 443)},
      {"Example.COM.:443", Address::domain("Example.COM.", 443)},
      {":53", Address::domain("", 53)},
      {"host:+80", Address::domain("host", 80)},
      {"host:0", Address::domain("host", 0)},
      {"host:000080", Address::domain("host", 80)},
      {"host:65535", Address::domain("host", 65535)},
      {"host:80:extra", Address::domain("host", 80)},
      {"host:80:", Address::domain("host", 80)},
      {"bücher.example:80", Address::domain("bücher.example", 80)},
      // Not a socket address, so the host is taken as a name as it is.
      {"192.0.2.1:+80", Address::domain("192.0.2.1", 80)},
      {"256.0.0.1:80", Address::domain("256.0.0.1", 80)},
      {"01.2.3.4:80", Address::domain("01.2.3.4", 80)},
      {"1.2.3:80", Address::domain("1.2.3", 80)},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"", std::nullopt},
      {"host", std::nullopt},
      {"192.0.2.1", std::nullopt},
      {"host:", std::nullopt},
      {"host::80", std::nullopt},
      {"host:+", std::nullopt},
      {"host:-", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:++80", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:80 ", std::nullopt},
      {"host:8o", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999999999999", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      // IPv6 needs its brackets: unbracketed, the first ':' ends the host.
      {"::1", std::nullopt},
      {"::1:80", std::nullopt},
      {"2001:db8::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:65536", std::nullopt},
      {"[::1%]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_address(c.text);
    if (c.parsed) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, *c.parsed);
    } else {
      ASSERT_FALSE(result) << *result;
      // The error carries the whole input, not just the part that failed.
      EXPECT_EQ(result.error(), AddressError::parse_err(std::string(c.text)));
      EXPECT_EQ(result.error().display(), "address parse from " + std::string(c.text));
    }
  }
}

// The display form, and that parse_address reads it back to the same address.
TEST(AddressDisplay, TextFormReadsBack) {
  const struct {
    Address address;
    std::string_view text;
  } cases[] = {
      {v4("192.0.2.1", 443), "192.0.2.1:443"},
      {v4("0.0.0.0", 0), "0.0.0.0:0"},
      {Address::domain("example.com", 80), "example.com:80"},
      {Address::domain("", 53), ":53"},
      {v6("::", 1), "[::]:1"},
      {v6("::1", 53), "[::1]:53"},
      {v6("1::", 53), "[1::]:53"},
      {v6("ABCD:EF::", 53), "[abcd:ef::]:53"},
      // The longest zero run is shortened, the first of equal ones, never a
      // single zero group.
      {v6("2001:db8:0:0:1:0:0:1", 80), "[2001:db8::1:0:0:1]:80"},
      {v6("2001:0:0:1:0:0:0:1", 80), "[2001:0:0:1::1]:80"},
      {v6("2001:db8:0:1:1:1:1:1", 80), "[2001:db8:0:1:1:1:1:1]:80"},
      {v6("::ffff:192.0.2.1", 80), "[::ffff:192.0.2.1]:80"},
      {v6("::192.0.2.1", 80), "[::c000:201]:80"},
      {v6("fe80::1", 80, 3), "[fe80::1%3]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address.to_string(), c.text);
    // Formatting inside other text must give the same characters as to_string.
    EXPECT_EQ(fmt::format("[{}]", c.address), fmt::format("[{}]", c.text));
    // Reading back also covers the scope id: "[fe80::1%3]:80" must return with scope 3.
    EXPECT_EQ(parse_address(c.text), c.address);
  }
}

TEST(AddressWire, EncodesAndReadsBack) {
  // 255 is the largest name the one-byte length can state, written as ff.
  const std::string longest(255, 'n');
  const struct {
    std::string_view name;
    Address address;
    Bytes wire;
  } cases[] = {
      {"ipv4", v4("192.0.2.1", 443), hex("01 c0000201 01bb")},
      {"ipv6", v6("2001:db8::1", 80), hex("04 20010db8000000000000000000000001 0050")},
      {"name", Address::domain("example.com", 65535),
       cat({hex("03 0b"), text_bytes("example.com"), hex("ffff")})},
      {"empty name", Address::domain("", 53), hex("03 00 0035")},
      {"utf-8 name", Address::domain("bücher", 0),
       cat({hex("03 07"), text_bytes("bücher"), hex("0000")})},
      {"255-byte name", Address::domain(longest, 443),
       cat({hex("03 ff"), text_bytes(longest), hex("01bb")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte is already present, so a writer that cleared or overwrote the buffer would fail the
    // comparison.
    Bytes out = hex("aa");  // appended to what the buffer holds
    base::ByteWriter writer(out);
    ASSERT_TRUE(write_address(c.address, writer));
    EXPECT_EQ(out, cat({hex("aa"), c.wire}));
    // The predicted length must match the bytes written, type byte and port included.
    EXPECT_EQ(encoded_address_len(c.address), c.wire.size());

    // The cursor stops right after the port.
    Bytes packet = cat({c.wire, hex("ee")});
    base::ByteReader cursor(packet);
    EXPECT_EQ(address_from_buf(cursor), c.address);
    EXPECT_EQ(cursor.remaining(), 1u);
  }
}

// The wire form has no scope id: it is dropped when written, 0 when read.
TEST(AddressWire, ScopeIdIsNotWritten) {
  base::ByteWriter writer;
  ASSERT_TRUE(write_address(v6("fe80::1", 80, 3), writer));
  Bytes wire = writer.take();
  EXPECT_EQ(wire, hex("04 fe800000000000000000000000000001 0050"));
  base::ByteReader cursor(wire);
  // The expected address is built with scope 0, so a scope of 3 surviving the trip would make this
  // fail.
  EXPECT_EQ(address_from_buf(cursor), v6("fe80::1", 80));
}

TEST(AddressWire, MalformedInputFails) {
  const auto too_short = AddressError::read_from_buf();
  const auto bad_name = AddressError::domain_invalid_encoding();
  // The rows fix which error wins when several could apply. A lone 02 is too short, but with more
  // bytes after it the type is reported as unsupported. A name length of 10 with 4 bytes left
  // counts as a bad name, while a complete name without its port is too short.
  const struct {
    std::string_view name;
    Bytes input;
    AddressError error;
  } cases[] = {
      {"empty", hex(""), too_short},
      {"type byte only", hex("01"), too_short},
      {"unknown type byte only", hex("02"), too_short},
      {"ipv4 short by one", hex("01 c0000201 01"), too_short},
      {"ipv6 short by one", hex("04 20010db8000000000000000000000001 00"), too_short},
      {"name length beyond the buffer", cat({hex("03 0a"), text_bytes("abcd")}), bad_name},
      {"name without port", cat({hex("03 03"), text_bytes("abc")}), too_short},
      {"name with half a port", cat({hex("03 03"), text_bytes("abc"), hex("00")}), too_short},
      {"name not utf-8", hex("03 02 c328 0050"), bad_name},
      {"overlong utf-8", hex("03 02 c0af 0050"), bad_name},
      {"surrogate", hex("03 03 eda080 0050"), bad_name},
      // The port is read before the name is checked.
      {"name not utf-8 without port", hex("03 01 ff"), too_short},
      {"type 0", hex("00 00"), AddressError::type_not_supported(0)},
      {"type 2", hex("02 c0000201 01bb"), AddressError::type_not_supported(2)},
      {"type 5", hex("05 00"), AddressError::type_not_supported(5)},
      {"type 255", hex("ff 00"), AddressError::type_not_supported(255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own cursor, so no position carries over from a failed read.
    base::ByteReader cursor(c.input);
    auto result = address_from_buf(cursor);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(AddressWire, Socks5UdpDatagram) {
  // The datagram is two zero bytes, the fragment number, the address in wire form and then the
  // payload with no length of its own. The second row shows that a non-zero fragment number is
  // written through and that an empty payload adds nothing.
  const struct {
    std::string_view name;
    std::uint8_t frag;
    Address address;
    Bytes payload;
    Bytes datagram;
  } cases[] = {
      {"ipv4", 0, v4("192.0.2.1", 443), text_bytes("hello"),
       cat({hex("0000 00 01 c0000201 01bb"), text_bytes("hello")})},
      {"name, fragment, no payload", 7, Address::domain("a", 53), {}, hex("0000 07 03 01 61 0035")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_address_to_buf(c.frag, c.address, c.payload), c.datagram);
  }
}

// A name too long for the length byte is refused, never truncated.
TEST(AddressWire, NameLongerThan255BytesIsNotWritten) {
  // One byte more than the longest name in EncodesAndReadsBack, so the two tests enclose the
  // limit.
  const auto address = Address::domain(std::string(256, 'n'), 80);
  Bytes out = hex("aa");
  base::ByteWriter writer(out);
  auto written = write_address(address, writer);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), AddressError::Kind::Io);
  EXPECT_EQ(written.error().display(), "address domain name longer than 255 bytes");
  // The length has to be checked before the first write: a type byte left behind by a failed call
  // would corrupt the caller's buffer.
  EXPECT_EQ(out, hex("aa"));
  // The datagram writer must pass on the same error and not return a partial datagram.
  EXPECT_EQ(write_address_to_buf(0, address, text_bytes("x")).error(), written.error());
}

}  // namespace
}  // namespace tarnix::core
