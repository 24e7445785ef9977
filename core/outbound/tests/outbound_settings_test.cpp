/*
 * Checks how outbound settings JSON is parsed into a stream layer and its relay, and which
 * settings are refused with which words. Small helpers splice JSON text together from the inside
 * out: a leaf, then tls, xhttp or tarmux around it, then the stream layer on top. A table test
 * sends whole documents through the parser and compares the complete error text, or "<ok>". The
 * other tests look into the parsed result: the variant that was built, the relay it keeps, its
 * limits, the sharing of identity keys, and the fingerprint taken from the text.
 */
#include "core/outbound/outbound_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/outbound/settings_fingerprint.hpp"

namespace tarnix::core {
namespace {

using namespace config;

// These strings are built in order of definition at program start, and kTls and kMux copy kTcp, so
// kTcp must stay above them. Its length counts too: the "trailing" case expects an error column
// that moves with it.
const std::string kTcp = R"({"type":"tcp","addr":"10.0.0.1:8388"})";
const std::string kTls = R"({"type":"tls","sni":"s.test","inner":)" + kTcp + "}";
const std::string kMux = R"({"type":"tarmux","inner":)" + kTcp + "}";

// `extra` is pasted in before "inner", so it must be empty or end with a comma, as in
// `"padding_max":65501,`. The host and path take up room in the Referer header, so changing either
// shifts the padding limits expected in the table.
std::string xhttp(const std::string& inner, const std::string& extra = "") {
  return R"({"type":"xhttp","path":"/x","host":"h.test",)" + extra + R"("inner":)" + inner + "}";
}
// `alpn` is a JSON array as text, not a protocol name: `["h2"]` makes the same builder give an h2
// relay, and `[]` an empty list. `leaf` may be of a kind that h3 refuses; one case passes tcp for
// that.
std::string h3_tls(const std::string& leaf, const std::string& alpn = R"(["h3"])") {
  return R"({"type":"tls","sni":"q.test","alpn":)" + alpn + R"(,"inner":)" + leaf + "}";
}
const std::string kUdp = R"({"type":"udp","addr":"10.0.0.2:443"})";
// The kUdp leaf with an explicit mtu, for cases on both sides of the lower bound of 1228.
std::string udp_mtu(int mtu) {
  return R"({"type":"udp","addr":"10.0.0.2:443","mtu":)" + std::to_string(mtu) + "}";
}

// Gives a complete document. `relay` is pasted as it is, so it may also be an obfs or shadowtls
// object that wraps the real relay.
std::string ss(const std::string& relay, const std::string& method = "aes-128-gcm") {
  return R"({"stream":{"type":"shadowsocks","method":")" + method +
         R"(","password":"secret","relay":)" + relay + "}}";
}
// Does the same for the other layers; `extra` holds the members a layer needs besides its relay,
// each with its trailing comma.
std::string stream_of(const std::string& type, const std::string& relay,
                      const std::string& extra = "") {
  return R"({"stream":{"type":")" + type + R"(",)" + extra + R"("relay":)" + relay + "}}";
}
// "u" is not a well-formed UUID, yet cases built on it expect "<ok>", so parsing does not insist
// on the format.
std::string vless(const std::string& relay) {
  return stream_of("vless", relay, R"("uuid":"u",)");
}
// `stream_body` is the bare layer object. The results of ss(), stream_of() and vless() already
// have the outer "stream" member and cannot be passed here. The mtu goes to the udp leaf of the
// datagram part, not to the stream's relay.
std::string with_datagram(const std::string& stream_body, int mtu) {
  return R"({"stream":)" + stream_body +
         R"(,"datagram":{"addr":"10.0.0.3:53","type":"socks5","inner":{"type":"udp","mtu":)" +
         std::to_string(mtu) + "}}}";
}

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string outcome(const std::string& text) {
  auto r = parse_outbound_settings(text);
  return r ? "<ok>" : r.error().display();
}

// Limits are tested from both sides: h3 mtu 1227 and 1228, datagram mtu 575 and 576, padding 65501
// and 65502. Letter case matters for the layer tag and the xhttp mode but not for the cipher:
// "Vless" is refused, "Stream-One" does not count as "stream-one", and "AES-256-GCM" is accepted.
TEST(OutboundSettings, RefusalsAndAcceptances) {
  // The shared tail of these refusals; a row puts the layer's name in front. Whether tarmux is
  // refused depends on the layer: plain shadowsocks, socks5 and vless take it, while anytls and
  // shadowsocks with obfs or shadowtls do not.
  const std::string pooled =
      ": tarmux/xhttp transports are not supported yet (no pooled connection support for this "
      "outbound kind)";
  // Left open at the end: a row adds the inner relay and the closing brace, as in obfs + kTls +
  // "}".
  const std::string obfs = R"({"host":"cdn.test","url":"/","inner":)";
  // Numbers in the expected texts follow from the exact JSON. vless(kTcp) is 84 characters long,
  // so an "x" after it is reported at column 85. The padding limit depends on the host's length:
  // 65536 - 35 = 65501 for "h.test", and 65506 for the download host "d", which is five characters
  // shorter.
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  } const cases[] = {
      {"empty", "",
       "parse outbound setting err:invalid outbound settings json: EOF while parsing a value at "
       "line 1 column 0"},
      {"blank", " \n",
       "parse outbound setting err:invalid outbound settings json: EOF while parsing a value at "
       "line 2 column 0"},
      {"empty object", "{}",
       "parse outbound setting err:invalid outbound settings json: missing field `stream` at line "
       "1 column 2"},
      {"trailing", vless(kTcp) + "x",
       "parse outbound setting err:invalid outbound settings json: trailing characters at line 1 "
       "column 85"},
      {"tag Vless", R"({"stream":{"type":"Vless"}})",
       "parse outbound setting err:invalid outbound settings json: unknown variant `Vless`, "
       "expected one of `shadowsocks`, `anytls`, `socks5`, `vless` at line 1 column 25"},
      {"unknown member and null datagram",
       R"({"x":[1],"datagram":null,"stream":)" + kTcp.substr(0, 0) +
           R"({"type":"vless","uuid":"u","relay":)" + kTcp + "}}",
       "<ok>"},
      // methods
      {"upper-case method", ss(kTcp, "AES-256-GCM"), "<ok>"},
      {"Plain", ss(kTcp, "Plain"),
       "parse cipher kind err:unsupported shadowsocks method 'none' (only aes-128-gcm, "
       "aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
       "2022-blake3-chacha20-poly1305 are supported)"},
      {"chacha20", ss(kTcp, "chacha20-ietf-poly1305"),
       "parse cipher kind err:unsupported shadowsocks method 'chacha20-ietf-poly1305' (only "
       "aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
       "2022-blake3-chacha20-poly1305 are supported)"},
      {"rc4-md5", ss(kTcp, "RC4-md5"), "parse cipher kind err:bad shadowsocks method 'RC4-md5'"},
      // relays per stream layer
      {"shadowsocks over tarmux", ss(kMux), "<ok>"},
      {"shadowsocks over xhttp", ss(xhttp(kTls)),
       "parse config from outbound config err:shadowsocks" + pooled},
      {"obfs over tarmux", ss(obfs + kMux + "}"),
       "parse config from outbound config err:shadowsocks+obfs" + pooled},
      {"obfs over tls", ss(obfs + kTls + "}"), "<ok>"},
      {"shadowtls over tarmux", ss(R"({"password":"x","sni":"s","inner":)" + kMux + "}"),
       "parse config from outbound config err:shadowsocks+shadowtls" + pooled},
      {"socks5 over tarmux", stream_of("socks5", kMux), "<ok>"},
      {"socks5 over xhttp", stream_of("socks5", xhttp(kTls)),
       "parse config from outbound config err:socks5" + pooled},
      {"anytls over tarmux", stream_of("anytls", kMux, R"("password":"p",)"),
       "parse config from outbound config err:anytls" + pooled},
      {"vless over tarmux", vless(kMux), "<ok>"},
      // the relay is resolved before the layer's own refusal
      {"shadowsocks over xhttp with a udp leaf", ss(xhttp(h3_tls(kUdp, "[]"))),
       "parse config from outbound config err:xhttp: a `udp` leaf is only valid under tls with "
       "alpn [\"h3\"]; use `tcp` for h2"},
      {"xmux both limits",
       vless(xhttp(kTls, R"("xmux":{"max_concurrency":0,"max_connections":0},)")),
       "parse config from outbound config err:xmux: max_concurrency and max_connections are "
       "mutually exclusive"},
      // The padded Referer must fit one header field of 65536 bytes: with host
      // "h.test" and path "/x/" the fixed part takes 35 of them.
      {"padding at the header limit", vless(xhttp(kTls, R"("padding_max":65501,)")), "<ok>"},
      {"padding over the header limit", vless(xhttp(kTls, R"("padding_max":65502,)")),
       "parse config from outbound config err:xhttp: padding of up to 65502 bytes does not fit "
       "the Referer header (a header field holds at most 65536 bytes; at most 65501 are left for "
       "padding here)"},
      {"padding near 2^32 as a minimum", vless(xhttp(kTls, R"("padding_min":4294967295,)")),
       "parse config from outbound config err:xhttp: padding of up to 4294967295 bytes does not "
       "fit the Referer header (a header field holds at most 65536 bytes; at most 65501 are left "
       "for padding here)"},
      {"download padding over the limit",
       vless(xhttp(kTls, R"("download":{"addr":"d:1","host":"d","padding_max":70000,"inner":)" +
                             kTls + "},")),
       "parse config from outbound config err:xhttp: padding of up to 70000 bytes does not fit "
       "the Referer header (a header field holds at most 65536 bytes; at most 65506 are left for "
       "padding here)"},
      {"h3 padding over the limit", vless(xhttp(h3_tls(kUdp), R"("padding_max":100000,)")),
       "parse config from outbound config err:xhttp: padding of up to 100000 bytes does not fit "
       "the Referer header (a header field holds at most 65536 bytes; at most 65501 are left for "
       "padding here)"},
      // VLESS over XHTTP
      {"stream-one with download over h3",
       vless(xhttp(
           h3_tls(kUdp),
           R"("mode":"stream-one","download":{"addr":"d:1","host":"d","inner":)" + kTls + "},")),
       "parse config from outbound config err:vless+xhttp: downloadSettings cannot be used with "
       "mode \"stream-one\""},
      {"Stream-One is another mode",
       vless(xhttp(kTls, R"("mode":"Stream-One","download":{"addr":"d:1","host":"d","inner":)" +
                             kTls + "},")),
       "<ok>"},
      {"h2 download with h3 alpn",
       vless(xhttp(kTls, R"("download":{"addr":"d:1","host":"d","inner":)" + h3_tls(kUdp) + "},")),
       "parse config from outbound config err:vless+xhttp downloadSettings: alpn [\"h3\"] cannot "
       "pair with an h2 upload (no cross-protocol up/down split)"},
      {"reality h3+h2 takes h2",
       vless(xhttp(
           R"({"type":"reality","sni":"s","public_key":"k","short_id":"","alpn":["h3","h2"],"inner":)" +
           kTcp + "}")),
       "<ok>"},
      {"reality h3",
       vless(xhttp(
           R"({"type":"reality","sni":"s","public_key":"k","short_id":"","alpn":["h3"],"inner":)" +
           kTcp + "}")),
       "parse config from outbound config err:vless+reality+xhttp: alpn [\"h3\"] (HTTP/3/QUIC) is "
       "not supported with REALITY -- QUIC-TLS has no session_id field for REALITY to use"},
      {"h3 over tcp", vless(xhttp(h3_tls(kTcp))),
       "parse config from outbound config err:vless+xhttp h3: tls.inner must be a `udp` (or "
       "`tarwan`) leaf, not `tcp`"},
      {"h3 mtu 1227", vless(xhttp(h3_tls(udp_mtu(1227)))),
       "parse config from outbound config err:vless+xhttp h3: udp leaf mtu 1227 is outside "
       "1228..=65535"},
      {"h3 mtu 1228", vless(xhttp(h3_tls(udp_mtu(1228)))), "<ok>"},
      {"h3 no mtu", vless(xhttp(h3_tls(kUdp))), "<ok>"},
      {"h3 tarwan",
       vless(xhttp(h3_tls(
           R"({"type":"tarwan","addr":"a:1","server":"g:2","username":"u","password":"p"})"))),
       "<ok>"},
      {"h3 download over reality",
       vless(xhttp(
           h3_tls(kUdp),
           R"("download":{"addr":"d:1","host":"d","inner":{"type":"reality","sni":"s","public_key":"k","short_id":"","inner":)" +
               kTcp + "}},")),
       "parse config from outbound config err:vless+xhttp downloadSettings: alpn [\"h3\"] is not "
       "supported with REALITY -- QUIC-TLS has no session_id field for REALITY to use"},
      {"h3 download over h2",
       vless(xhttp(
           h3_tls(kUdp),
           R"("download":{"addr":"d:1","host":"d","inner":)" +
               h3_tls(
                   R"({"type":"tarwan","addr":"a:1","server":"g:2","username":"u","password":"hidden"})",
                   R"(["h2"])") +
               "},")),
       "parse config from outbound config err:vless+xhttp downloadSettings: an h3 upload's inner "
       "must be tls with alpn [\"h3\"] over udp (no cross-protocol up/down split), got Tls { sni: "
       "\"q.test\", alpn: [\"h2\"], use_client_cert: false, inner: Tarwan { addr: a:1, server: "
       "g:2, username: \"u\" } }"},
      // datagram MTU
      {"datagram 575", with_datagram(R"({"type":"vless","uuid":"u","relay":)" + kTcp + "}", 575),
       "parse config from outbound config err:datagram udp mtu 575 is outside 576..=65535"},
      {"datagram 576", with_datagram(R"({"type":"vless","uuid":"u","relay":)" + kTcp + "}", 576),
       "<ok>"},
      {"socks5 over tls 1227", with_datagram(R"({"type":"socks5","relay":)" + kTls + "}", 1227),
       "parse config from outbound config err:socks5 over tls/reality relays UDP over QUIC: "
       "datagram udp mtu 1227 is outside 1228..=65535"},
      {"socks5 over tls 1228", with_datagram(R"({"type":"socks5","relay":)" + kTls + "}", 1228),
       "<ok>"},
      {"socks5 over tcp 576", with_datagram(R"({"type":"socks5","relay":)" + kTcp + "}", 576),
       "<ok>"},
  };
  // Some rows break two rules, and their text fixes which check comes first: a "stream-one" upload
  // over h3 with an h2 download is refused for its mode, not for the protocol mismatch. The xmux
  // row sets both limits to 0 and is still refused, so being present is what counts, not the
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so small details are covered too: the "h3 download over h2" row
    // expects the tarwan username in the message but not the password. EXPECT lets the remaining
    // rows run after a mismatch.
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

TEST(OutboundSettings, BuildsLayers) {
  auto out = parse_outbound_settings(ss(kTls));
  // Ends the test before `out` is dereferenced when parsing failed. The std::get calls that follow
  // throw if the variant holds another kind of layer.
  ASSERT_TRUE(out) << out.error().display();
  const auto& s = std::get<resolved::Shadowsocks>(out->stream);
  // The server's address comes from the tcp leaf inside the tls relay, although method and
  // password are members of the layer above it.
  EXPECT_EQ(s.params.server.to_string(), "10.0.0.1:8388");
  EXPECT_EQ(s.params.method, ShadowsocksMethod::Aes128Gcm);
  // The password "secret" has six characters; 16 is the key length of aes-128-gcm, so the key is
  // derived and not the password itself.
  EXPECT_EQ(s.params.key.size(), 16u);
  // Without identity keys the pointer still leads to an empty list, so it can be followed without
  // a null check.
  EXPECT_TRUE(s.params.identity_keys->empty());
  EXPECT_EQ(out->relay, s.relay);
  EXPECT_FALSE(out->rate_limiter);
  EXPECT_FALSE(out->datagram);

  // 2022 keys with identity keys: the list is shared by every copy.
  const std::string k16 = "AAECAwQFBgcICQoLDA0ODw==";
  // Assigning to `out` replaces what `s` refers to, so `s` must not be used from here on. The
  // later blocks likewise take new references after their own parse.
  out = parse_outbound_settings(
      R"({"stream":{"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":")" + k16 +
      R"(","identity_keys":[")" + k16 + R"(",")" + k16 + R"("],"relay":)" + kTcp + "}}");
  ASSERT_TRUE(out) << out.error().display();
  const ResolvedOutbound copy = clone_resolved_outbound(*out);
  const auto& a = std::get<resolved::Shadowsocks>(out->stream).params;
  const auto& b = std::get<resolved::Shadowsocks>(copy.stream).params;
  EXPECT_EQ(a.identity_keys->size(), 2u);
  // Compares the pointers, not the contents: equal lists that had been copied separately would
  // fail here.
  EXPECT_EQ(a.identity_keys.get(), b.identity_keys.get());

  // HTTP/3: the outbound's relay is a tls relay over the UDP server.
  out = parse_outbound_settings(vless(xhttp(h3_tls(udp_mtu(1400)))));
  ASSERT_TRUE(out) << out.error().display();
  const auto& h3 = std::get<resolved::VlessXhttpH3>(out->stream);
  EXPECT_EQ(h3.tls.udp_mtu, 1400);
  // For a plain udp leaf the variant holds an Address, and std::get throws on any other kind.
  EXPECT_EQ(std::get<Address>(h3.tls.leaf).to_string(), "10.0.0.2:443");
  // The settings have no "xmux" member, so these limits are the defaults. This one may fall
  // anywhere from 600 to 900 and is checked as a range, while the two below must match exactly.
  EXPECT_GE(h3.limits.h_max_request_times, 600u);
  EXPECT_LE(h3.limits.h_max_request_times, 900u);
  EXPECT_EQ(h3.limits.max_connections, 3u);
  EXPECT_EQ(h3.limits.h_keep_alive_period, 45);
  const auto& tls = std::get<TlsRecord>(out->relay);
  EXPECT_EQ(tls.sni, "q.test");
  // Walking down from the outbound's relay must end at the same UDP server that the stream layer
  // holds as its leaf.
  EXPECT_EQ(leaf_address(relay_leaf_of(out->relay)).to_string(), "10.0.0.2:443");

  // HTTP/2 with a download path: the relay keeps its download record, whose
  // settings are built at connect time.
  out = parse_outbound_settings(vless(
      xhttp(kTls, R"("download":{"addr":"d.test:443","host":"d","headers":[["a","b"]],"inner":)" +
                      kTls + "},")));
  ASSERT_TRUE(out) << out.error().display();
  const auto& download = std::get<XhttpRelay>(out->relay).download;
  ASSERT_TRUE(download);
  EXPECT_EQ(download->host, "d");
  // A header is a pair of name and value, so ["a","b"] gives the value "b". at() throws if the
  // list came out empty.
  EXPECT_EQ(download->headers.at(0).value, "b");
}

TEST(OutboundSettings, FingerprintIsOfTheText) {
  const std::string text = vless(kTcp);
  auto a = parse_outbound_settings(text);
  auto b = parse_outbound_settings(text);
  // Whitespace after the value is legal JSON, so this text parses to the same settings and differs
  // from `text` only in its last byte.
  auto spaced = parse_outbound_settings(text + " ");
  ASSERT_TRUE(a && b && spaced);
  EXPECT_EQ(a->settings_fingerprint, b->settings_fingerprint);
  // The parser's value must equal the function applied to the raw text, so the input has to be
  // hashed as received, before any trimming or reformatting.
  EXPECT_EQ(a->settings_fingerprint, settings_fingerprint(text));
  EXPECT_NE(a->settings_fingerprint, spaced->settings_fingerprint);
}

}  // namespace
}  // namespace tarnix::core
