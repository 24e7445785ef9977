#include "core/outbound/obfs/obfs_http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support/hex.hpp"

namespace tarnix::core {
namespace {

using test::text_bytes;

ObfsHttpKey key_of(std::uint8_t byte) {
  ObfsHttpKey key;
  key.fill(byte);
  return key;
}

// Sixteen bytes leave one byte after five groups of three, so each text ends in two symbols and
// "==". For 0xff that byte splits into 63 and, filled up with zero bits, 48, which gives "_w==".
TEST(ObfsHttpKeyText, UrlSafeAlphabetWithPadding) {
  const struct {
    std::string_view name;
    ObfsHttpKey key;
    std::string_view text;
  } cases[] = {
      {"zeros", key_of(0x00), "AAAAAAAAAAAAAAAAAAAAAA=="},
      {"counting",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "AAECAwQFBgcICQoLDA0ODw=="},
      // Symbols 62 and 63: "-" and "_" where the standard alphabet has "+" and "/".
      {"symbols 62 and 63", key_of(0xfb), "-_v7-_v7-_v7-_v7-_v7-w=="},
      {"ones", key_of(0xff), "_____________________w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(obfs_http_key_text(c.key), c.text);
  }
}

TEST(ObfsHttpRequest, WireForm) {
  // Content-Length counts the payload alone. In the last case the payload is itself a blank line,
  // so the wire ends in two of them and the length of 4 is what marks the second as data.
  const struct {
    std::string_view name;
    std::string_view host, url;
    std::uint32_t minor, patch;
    std::string_view payload;
    std::string_view wire;
  } cases[] = {
      {"plain", "cdn.example.com", "/", 50, 1, "hello",
       "GET / HTTP/1.1\r\nHost: cdn.example.com\r\nUser-Agent: curl/7.50.1\r\n"
       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: -_v7-_v7-_v7-_v7-_v7-w==\r\nContent-Length: 5\r\n\r\nhello"},
      // Texts go out as configured: no escaping, no port added, nothing trimmed.
      {"texts unchanged", "h.test:8080", "/a b?c=%20&d", 0, 0, "",
       "GET /a b?c=%20&d HTTP/1.1\r\nHost: h.test:8080\r\nUser-Agent: curl/7.0.0\r\n"
       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: -_v7-_v7-_v7-_v7-_v7-w==\r\nContent-Length: 0\r\n\r\n"},
      {"empty texts, payload with a blank line", "", "", 7, 0, "\r\n\r\n",
       "GET  HTTP/1.1\r\nHost: \r\nUser-Agent: curl/7.7.0\r\n"
       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: -_v7-_v7-_v7-_v7-_v7-w==\r\nContent-Length: 4\r\n\r\n\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host comes before url here, although the url is first on the wire. Both are plain text, so
    // swapping them would still compile.
    const ObfsHttpRequest request(c.host, c.url, c.minor, c.patch);
    const auto wire = request.build(key_of(0xfb), text_bytes(c.payload));
    EXPECT_EQ(base::as_text(wire), c.wire);
  }
}

TEST(ObfsHttpRequest, ContentLengthCountsEveryPayloadByte) {
  const ObfsHttpRequest request("h", "/", 1, 0);
  // Larger than 65535 on purpose: a length cut to 16 bits would read 4464 instead of 70000.
  const base::Bytes payload(70'000, 0xab);
  const auto wire = request.build(key_of(0), payload);
  const std::string_view head =
      "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/7.1.0\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-Websocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"
      "Content-Length: 70000\r\n\r\n";
  // Must hold before the next two checks, which take head.size() bytes from the front and compare
  // the rest against the payload.
  ASSERT_EQ(wire.size(), head.size() + payload.size());
  EXPECT_EQ(base::as_text(base::ByteSpan(wire).first(head.size())), head);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + head.size()));
}

// The request goes out over as many relay writes as it takes; the first
// write's length is reported once, when the last request byte is taken.
TEST(ObfsHttpWriter, SendsTheRequestThenPassesThrough) {
  ObfsHttpWriter writer(ObfsHttpRequest("h", "/", 0, 0));
  EXPECT_TRUE(writer.pending());
  writer.start(key_of(0), text_bytes("abc"));
  const auto whole = writer.unsent();
  // A copy, because the writer's view of its unsent bytes shrinks as they are reported sent.
  const base::Bytes expected(whole.begin(), whole.end());
  EXPECT_EQ(base::as_text(base::ByteSpan(expected).last(3)), "abc");

  // A second start (a write taking up the interrupted one) changes nothing.
  writer.start(key_of(1), text_bytes("other data"));
  // Both the key and the data differ from the first start, so a rebuilt request would show up
  // here.
  EXPECT_TRUE(std::ranges::equal(writer.unsent(), expected));

  // The request is 156 bytes of head and 3 of payload, 159 in all. The reports below are 10, then
  // 159 - 11 = 148, then 1, so the second stops one byte short of the end.
  EXPECT_EQ(writer.sent(10), std::nullopt);
  EXPECT_FALSE(writer.pending());
  // Between the first and the last request byte the writer is neither pending nor through.
  EXPECT_FALSE(writer.through());
  EXPECT_TRUE(std::ranges::equal(writer.unsent(), base::ByteSpan(expected).subspan(10)));
  EXPECT_EQ(writer.sent(expected.size() - 11), std::nullopt);
  // The value is the payload length given to the first start, not the 1 byte just taken nor the 10
  // bytes of the ignored second payload.
  EXPECT_EQ(writer.sent(1), std::optional<std::size_t>(3));
  EXPECT_TRUE(writer.through());
  EXPECT_TRUE(writer.unsent().empty());
}

}  // namespace
}  // namespace tarnix::core
