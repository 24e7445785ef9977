// SOCKS5 datagrams as they travel in QUIC DATAGRAM frames: the header built
// for each kind of target, the size check against the connection's largest
// datagram, and the receive side's parse with its buffer check.
#include "core/outbound/socks5/quic_udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

namespace tarnix::core::socks5 {
namespace {

namespace ip = boost::asio::ip;
using base::Bytes;

// The filler is non-zero on purpose: the receive test starts from a zeroed buffer, so a payload
// that was never copied cannot pass for one that was.
Bytes payload_of(std::size_t n) {
  return Bytes(n, 0xab);
}

// The head is taken by value and grown in place, so a shared header such as v4_header can go into
// several table rows unchanged.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Rows that succeed compare the whole datagram, header and payload; the others compare the error's
// kind and full text. The limit applies to both parts together: the IPv4 header takes 10 bytes, so
// with a limit of 1200 a payload of 1190 just fits and 1191 makes 1201 and is refused.
TEST(QuicUdpDatagram, HeaderAndSizeCheck) {
  const Address v4 = Address::ip(ip::make_address("192.0.2.1"), 53);
  const struct {
    const char* name;
    Address target;
    std::size_t payload;
    // With nullopt no limit is given, and the datagram is still built.
    std::optional<std::size_t> max;
    Bytes header;       // expected bytes before the payload
    // An empty text marks a row that must succeed; the loop branches on it, so a failing row needs
    // its message here.
    std::string error;  // or the failure
  } cases[] = {
      {"ipv4 target", v4, 5, std::nullopt, {0, 0, 0, 1, 0xc0, 0, 2, 1, 0x00, 0x35}, ""},
      {"ipv6 target",
       Address::ip(ip::make_address("2001:db8::1"), 443),
       1,
       1200,
       {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb},
       ""},
      {"name target",
       Address::domain("echo.test", 7),
       0,
       1200,
       {0, 0, 0, 3, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't', 0, 7},
       ""},
      {"exactly the largest", v4, 1190, 1200, {0, 0, 0, 1, 0xc0, 0, 2, 1, 0x00, 0x35}, ""},
      {"one over the largest",
       v4,
       1191,
       1200,
       {},
       "tls_socks5 quic udp payload (1201 bytes incl. SOCKS5 header) exceeds this connection's "
       "max datagram size (1200 bytes)"},
      {"the documented overrun",
       v4,
       1194,
       1200,
       {},
       "tls_socks5 quic udp payload (1204 bytes incl. SOCKS5 header) exceeds this connection's "
       "max datagram size (1200 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = payload_of(c.payload);
    auto got = quic_udp_datagram(c.target, payload, c.max);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), base::IoKind::InvalidInput);
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, concat(c.header, payload));
  }
}

// The buffer has to hold the payload alone, not the header: the first row unwraps a 110-byte
// datagram into exactly 100 bytes, and a bare header goes into a buffer of none. A payload that
// does not fit is an error, not a truncated delivery.
TEST(QuicUdpDatagram, ReceiveParsesHeaderAndChecksTheBuffer) {
  const Bytes v4_header = {0, 0, 0, 1, 0xc0, 0, 2, 1, 0x00, 0x35};
  const Address v4 = Address::ip(ip::make_address("192.0.2.1"), 53);
  const struct {
    const char* name;
    Bytes datagram;
    std::size_t buffer;
    std::optional<Address> source;  // none: expect `error`
    std::size_t payload;
    std::string error;
  } cases[] = {
      {"ipv4 source", concat(v4_header, payload_of(100)), 100, v4, 100, ""},
      // FRAG is not looked at: a fragment is delivered like any datagram.
      {"frag 01", concat({0, 0, 1, 1, 0xc0, 0, 2, 1, 0x00, 0x35}, payload_of(3)), 64, v4, 3, ""},
      {"name source", concat({0, 0, 0, 3, 1, 'a', 0, 80}, payload_of(2)), 64,
       Address::domain("a", 80), 2, ""},
      {"empty payload", v4_header, 0, v4, 0, ""},
      {"buffer too small", concat(v4_header, payload_of(100)), 64, std::nullopt, 0,
       "tls_socks5 quic udp recv buffer too small: got 100 bytes, buffer holds 64 bytes"},
      {"short header", {0, 0, 0, 1, 0xc0, 0}, 64, std::nullopt, 0, "early eof"},
      {"unknown address type",
       {0, 0, 0, 2, 1, 2, 3},
       64,
       std::nullopt,
       0,
       "address typr not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has exactly the row's size, since its size is the capacity that the call checks
    // against.
    Bytes buf(c.buffer, 0);
    auto got = unwrap_quic_udp_datagram(c.datagram, buf);
    if (!c.source) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->source, *c.source);
    // This must stop the test on a mismatch, because the length bounds the range read from the
    // buffer next.
    ASSERT_EQ(got->len, c.payload);
    // The expected payload is counted back from the datagram's end, because header lengths differ:
    // 10 bytes for the IPv4 source, 8 for the name "a".
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->len)),
              Bytes(c.datagram.end() - static_cast<std::ptrdiff_t>(c.payload), c.datagram.end()));
  }
}

}  // namespace
}  // namespace tarnix::core::socks5
