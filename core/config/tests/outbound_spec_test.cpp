/*
 * Checks how read_outbound_spec turns JSON text into a stream layer and an optional datagram
 * endpoint. Refused texts go through spec_message_of, which compares the message alone; the last
 * test compares display(), which adds line and column. Accepted texts are taken apart with
 * std::get. The tests share constants and small helpers but no changing state.
 */
#include "core/config/outbound_spec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core::config {
namespace {

// A complete relay, so that a case fails for its own reason and not for the relay's. Its length of
// 37 characters counts in the column that the last test expects.
const std::string kTcp = R"({"type":"tcp","addr":"10.0.0.1:8388"})";

// Wraps body unchecked, so it may also be an array or a bare string. The "datagram array" case
// uses this to close the stream object itself and go on with a datagram key; the brace added here
// then closes the outer object.
std::string stream(const std::string& body) {
  return R"({"stream":)" + body + "}";
}

// An accepted text gives "<ok>", which equals none of the expected messages, so it shows up as an
// ordinary mismatch.
std::string spec_message_of(const std::string& text) {
  auto r = read_outbound_spec(text);
  return r ? "<ok>" : r.error().message;
}

// Some cases fix which error wins: the tag VLESS is refused although uuid and relay are missing
// too, and a datagram with neither addr nor type is reported for addr. A bad address inside a
// Shadowsocks relay gives the message of the untagged enum, so the address error itself does not
// show.
TEST(OutboundSpec, ErrorsName) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } const cases[] = {
      {"empty object", "{}", "missing field `stream`"},
      {"not a record", "7", "invalid type: integer `7`, expected struct OutboundSpec"},
      {"empty array", "[]", "invalid length 0, expected struct OutboundSpec with 2 elements"},
      {"three elements", R"([{"type":"vless","uuid":"u","relay":)" + kTcp + "},null,1]",
       "trailing characters"},
      {"stream without type", stream(R"({"uuid":"u"})"), "missing field `type`"},
      {"type VLESS", stream(R"({"type":"VLESS"})"),
       "unknown variant `VLESS`, expected one of `shadowsocks`, `anytls`, `socks5`, `vless`"},
      {"type as number", stream(R"({"type":3})"),
       "invalid type: integer `3`, expected variant identifier"},
      {"stream as text", stream(R"("vless")"),
       "invalid type: string \"vless\", expected internally tagged enum StreamLayer"},
      {"uuid twice", stream(R"({"type":"vless","uuid":"a","uuid":"b","relay":)" + kTcp + "}"),
       "duplicate field `uuid`"},
      {"identity_keys null",
       stream(
           R"({"type":"shadowsocks","method":"aes-128-gcm","password":"p","identity_keys":null,"relay":)" +
           kTcp + "}"),
       "invalid type: null, expected a sequence"},
      {"auth without password",
       stream(R"({"type":"socks5","auth":{"user_name":"u"},"relay":)" + kTcp + "}"),
       "missing field `password`"},
      {"socks5 array with its tag only", stream(R"(["socks5"])"),
       "invalid length 1, expected struct variant StreamLayer::Socks5 with 2 elements"},
      {"shadowsocks relay with a bad address",
       stream(
           R"({"type":"shadowsocks","method":"m","password":"p","relay":{"type":"tcp","addr":"nohost"}})"),
       "data did not match any variant of untagged enum ShadowsocksTransport"},
      {"datagram array",
       stream(R"({"type":"vless","uuid":"u","relay":)" + kTcp + R"(},"datagram":[1])"),
       "invalid type: sequence, expected struct DatagramEndpoint"},
      {"datagram without addr and type",
       R"({"datagram":{"mtu":5},"stream":{"type":"vless","uuid":"u","relay":)" + kTcp + "}}",
       "missing field `addr`"},
      {"datagram addr without port",
       R"({"datagram":{"addr":"udp.test","type":"udp"},"stream":{"type":"vless","uuid":"u","relay":)" +
           kTcp + "}}",
       "address parse from udp.test"},
      {"datagram mtu 70000",
       R"({"datagram":{"addr":"1.2.3.4:5","type":"udp","mtu":70000},"stream":{"type":"vless","uuid":"u","relay":)" +
           kTcp + "}}",
       "invalid value: integer `70000`, expected u16"},
      {"datagram tag 3",
       R"({"datagram":{"addr":"1.2.3.4:5","type":3},"stream":{"type":"vless","uuid":"u","relay":)" +
           kTcp + "}}",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"datagram socks5 without inner",
       R"({"datagram":{"addr":"1.2.3.4:5","type":"socks5"},"stream":{"type":"vless","uuid":"u","relay":)" +
           kTcp + "}}",
       "missing field `inner`"},
      {"datagram addr twice",
       R"({"datagram":{"addr":"1.2.3.4:5","addr":"1.2.3.4:5","type":"udp"},"stream":{"type":"vless","uuid":"u","relay":)" +
           kTcp + "}}",
       "duplicate field `addr`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spec_message_of(c.text), c.message);
  }
}

TEST(OutboundSpec, ReadsEveryLayer) {
  // The tag comes after uuid and relay, so the reader must cope with fields whose layer it does
  // not know yet. A null datagram counts as none, and the unknown key x is skipped.
  auto s = read_outbound_spec(R"({"stream":{"uuid":"u","relay":)" + kTcp +
                              R"(,"type":"vless"},"datagram":null,"x":1})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(std::get<VlessStream>(s->stream).uuid, "u");
  EXPECT_FALSE(s->datagram);
  // In array form the tag comes first and the fields follow by position. The outer array has one
  // element of two: datagram may be left off the end, while an empty array is refused.
  auto same = read_outbound_spec(R"([["vless","u",)" + kTcp + "]]");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->stream, s->stream);

  s = read_outbound_spec(stream(R"({"type":"anytls","password":"p","relay":)" + kTcp + "}"));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<AnytlsStream>(s->stream).client_agent, kDefaultAnytlsClientAgent);
  // The check above compares with this same constant and would pass whatever it held, so its
  // length is checked separately.
  EXPECT_EQ(kDefaultAnytlsClientAgent.size(), 13u);
  s = read_outbound_spec(
      stream(R"({"type":"anytls","password":"p","client_agent":"","relay":)" + kTcp + "}"));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<AnytlsStream>(s->stream).client_agent, "");

  for (const char* auth : {"", R"("auth":null,)"}) {
    s = read_outbound_spec(
        stream(std::string(R"({"type":"socks5",)") + auth + R"("relay":)" + kTcp + "}"));
    ASSERT_TRUE(s) << auth;
    EXPECT_FALSE(std::get<Socks5Stream>(s->stream).auth);
  }

  // The three forms of a Shadowsocks transport.
  const std::string ss = R"({"type":"shadowsocks","method":"aes-128-gcm","password":"p","relay":)";
  // ss stops right after the relay key, so the transport and the closing brace are added here. The
  // two wrapping forms below carry no tag of their own; the reader tells them apart by their keys.
  s = read_outbound_spec(stream(ss + kTcp + "}"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(std::holds_alternative<RelayConfig>(std::get<ShadowsocksStream>(s->stream).relay));
  EXPECT_TRUE(std::get<ShadowsocksStream>(s->stream).identity_keys.empty());
  s = read_outbound_spec(stream(ss + R"({"host":"cdn.test","url":"/","inner":)" + kTcp + "}}"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(std::get<ObfsTransport>(std::get<ShadowsocksStream>(s->stream).relay).host, "cdn.test");
  s = read_outbound_spec(stream(ss + R"({"password":"x","sni":"s.test","inner":)" + kTcp + "}}"));
  ASSERT_TRUE(s) << s.error().display();
  const auto& stls = std::get<ShadowTlsTransport>(std::get<ShadowsocksStream>(s->stream).relay);
  EXPECT_TRUE(stls.alpn.empty());
  EXPECT_FALSE(stls.mode);

  // A three-layer datagram chain, tags by text and by position.
  s = read_outbound_spec(
      R"({"stream":{"type":"vless","uuid":"u","relay":)" + kTcp +
      R"(},"datagram":{"type":"shadowsocks","addr":"[::1]:53","method":"m","password":"p","inner":{"type":1,"inner":{"type":"udp"}}}})");
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(s->datagram);
  EXPECT_EQ(s->datagram->addr.to_string(), "[::1]:53");
  // Layers that wrap another one sit in a Box, hence the extra dereference; the UdpXorAes at the
  // end is held directly. The number 1 as a tag selects socks5 by its position.
  const auto& ssl = *std::get<base::Box<DatagramShadowsocks>>(s->datagram->layer);
  const auto& socks = *std::get<base::Box<DatagramSocks5>>(ssl.inner);
  EXPECT_FALSE(std::get<UdpXorAes>(socks.inner).mtu);
}

TEST(OutboundSpec, ErrorsArePlacedAfterTheRecordThatHeldThem) {
  // Errors found in the held stream layer are placed where the enclosing
  // object of the text ended.
  auto r = read_outbound_spec("{\"stream\": {\"type\": \"vless\"}\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "missing field `uuid` at line 2 column 1");
  r = read_outbound_spec(R"({"stream":{"type":"vless","uuid":"u","relay":)" + kTcp + "}} x");
  // 45 characters stand before kTcp, which adds 37 and makes 82; two braces and a blank make 85,
  // so the stray x is at column 86.
  EXPECT_EQ(r.error().display(), "trailing characters at line 1 column 86");
}

}  // namespace
}  // namespace tarnix::core::config
