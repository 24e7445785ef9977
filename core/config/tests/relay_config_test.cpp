/*
 * Checks how read_relay_config turns a parsed JSON value into a RelayConfig, a variant of nested
 * relay records, and how relay_leaf_of finds the record at the bottom of such a chain. The relay
 * helper does both parsing steps, so the tests start from text. Refused texts are compared by
 * message, accepted ones by the fields and defaults they end up with. The last test follows whole
 * chains down to the leaf's address.
 */
#include "core/config/relay_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core::config {
namespace {

namespace json = base::json;

// Works in two steps: the text becomes a generic JSON value, then the value becomes a RelayConfig.
// An error of either step comes back the same way, so a syntax error in a test's text also shows
// up as a message. What follows the first value in the text is not looked at here.
json::Result<RelayConfig> relay(std::string_view text) {
  json::Reader r(text);
  auto v = json::read_value(r);
  if (!v) return std::unexpected(v.error());
  return read_relay_config(*v);
}

std::string relay_message_of(std::string_view text) {
  auto r = relay(text);
  return r ? "<ok>" : r.error().message;
}

// The cases fix several rules. Keys and tags are matched by exact letter case. Which records may
// be nested depends on the slot: a tls relay takes tcp or tarwan inside, a tarmux relay takes five
// kinds. A wrong type is reported before a missing field, as with no_grpc_header 1, where inner is
// missing too. Limits are tried just past the edge: 4294967296 is one more than a u32 holds. The
// length errors of arrays leave out the tag, so an array with the tls tag alone has length 0.
TEST(RelayConfig, ErrorsName) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } const cases[] = {
      {"not a record", "5",
       "invalid type: integer `5`, expected internally tagged enum RelayConfig"},
      {"no tag", R"({"addr":"1.2.3.4:5"})", "missing field `type`"},
      {"Type is not the tag", R"({"Type":"tcp","addr":"1.2.3.4:5"})", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"tag twice", R"({"type":"tcp","type":"tcp","addr":"1.2.3.4:5"})", "duplicate field `type`"},
      {"tag in capitals", R"({"type":"TLS"})",
       "unknown variant `TLS`, expected one of `tcp`, `tarwan`, `tls`, `reality`, `tarmux`, "
       "`xhttp`"},
      {"tag past the last", R"({"type":6})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"tag boolean", R"({"type":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {"tag negative", R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"host without port", R"({"type":"tcp","addr":"example.test"})",
       "address parse from example.test"},
      {"tls over tls", R"({"type":"tls","sni":"a","inner":{"type":"tls","sni":"b"}})",
       "unknown variant `tls`, expected `tcp` or `tarwan`"},
      {"udp under relay tls",
       R"({"type":"tls","sni":"a","inner":{"type":"udp","addr":"1.2.3.4:5"}})",
       "unknown variant `udp`, expected `tcp` or `tarwan`"},
      {"udp under xhttp reality",
       R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"reality","sni":"a","public_key":"k","short_id":"","inner":{"type":"udp","addr":"1.2.3.4:5"}}})",
       "unknown variant `udp`, expected `tcp` or `tarwan`"},
      {"alpn as text",
       R"({"type":"tls","sni":"a","alpn":"h2","inner":{"type":"tcp","addr":"1.2.3.4:5"}})",
       "invalid type: string \"h2\", expected a sequence"},
      {"alpn null",
       R"({"type":"tls","sni":"a","alpn":null,"inner":{"type":"tcp","addr":"1.2.3.4:5"}})",
       "invalid type: null, expected a sequence"},
      {"client cert as text",
       R"({"type":"tls","sni":"a","use_client_cert":"true","inner":{"type":"tcp","addr":"1.2.3.4:5"}})",
       "invalid type: string \"true\", expected a boolean"},
      {"reality first missing", R"({"type":"reality","sni":"a","short_id":""})",
       "missing field `public_key`"},
      {"tarwan mtu",
       R"({"type":"tarwan","addr":"1.2.3.4:5","server":"g:1","username":"u","password":"p","mtu":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"tarwan mtu null",
       R"({"type":"tarwan","addr":"1.2.3.4:5","server":"g:1","username":"u","password":"p","mtu":null})",
       "invalid type: null, expected u16"},
      {"encrypt 3",
       R"({"type":"tarwan","addr":"a:1","server":"g:1","username":"u","password":"p","encrypt":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"encrypt -1",
       R"({"type":"tarwan","addr":"a:1","server":"g:1","username":"u","password":"p","encrypt":-1})",
       "invalid value: integer `-1`, expected variant index 0 <= i < 3"},
      {"encrypt true",
       R"({"type":"tarwan","addr":"a:1","server":"g:1","username":"u","password":"p","encrypt":true})",
       "invalid type: boolean `true`, expected string or map"},
      {"encrypt capitals",
       R"({"type":"tarwan","addr":"a:1","server":"g:1","username":"u","password":"p","encrypt":"XOR"})",
       "unknown variant `XOR`, expected one of `none`, `xor`, `aes`"},
      {"encrypt two keys",
       R"({"type":"tarwan","addr":"a:1","server":"g:1","username":"u","password":"p","encrypt":{"xor":null,"aes":null}})",
       "invalid value: map, expected map with a single key"},
      {"short tls array", R"(["tls"])",
       "invalid length 0, expected struct variant RelayConfig::Tls with 4 elements"},
      {"long tcp array", R"(["tcp","a:1","b"])",
       "invalid length 2, expected 1 element in sequence"},
      {"key twice inside", R"({"type":"tcp","addr":"a:1","addr":"b:2"})", "duplicate field `addr`"},
      // tarmux and xhttp records
      {"tarmux without inner", R"({"type":"tarmux","psk":"k","route":[]})",
       "missing field `inner`"},
      {"xhttp with tag only", R"({"type":"xhttp"})", "missing field `path`"},
      {"window negative",
       R"({"type":"tarmux","inner":{"type":"tcp","addr":"a:1"},"max_stream_window_size":-5})",
       "invalid value: integer `-5`, expected u32"},
      {"window too large",
       R"({"type":"tarmux","inner":{"type":"tcp","addr":"a:1"},"max_stream_window_size":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"psk null", R"({"type":"tarmux","inner":{"type":"tcp","addr":"a:1"},"psk":null})",
       "invalid type: null, expected a string"},
      {"connections as range",
       R"({"type":"xhttp","path":"/","host":"h","xmux":{"max_connections":"1-2"},"inner":{"type":"tls","sni":"s","inner":{"type":"tcp","addr":"a:1"}}})",
       "invalid type: string \"1-2\", expected u32"},
      {"no_grpc_header 1", R"({"type":"xhttp","path":"/","host":"h","no_grpc_header":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"tarmux inner 7", R"({"type":"tarmux","inner":{"type":7}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"tarmux inner unknown", R"({"type":"tarmux","inner":{"type":"quic"}})",
       "unknown variant `quic`, expected one of `tcp`, `tarwan`, `tls`, `reality`, `shadow_tls`"},
      {"header without value", R"({"type":"xhttp","path":"/","host":"h","headers":[{"name":"a"}]})",
       "missing field `value`"},
      {"header as text", R"({"type":"xhttp","path":"/","host":"h","headers":["a"]})",
       "invalid type: string \"a\", expected struct HeaderSpec"},
      {"download without inner",
       R"({"type":"xhttp","path":"/","host":"h","download":{"addr":"a:1","host":"h"}})",
       "missing field `inner`"},
      {"empty tarmux array", R"(["tarmux"])",
       "invalid length 0, expected struct variant RelayConfig::Tarmux with 10 elements"},
      {"long tarmux array",
       R"(["tarmux",{"type":"tcp","addr":"a:1"},"k",[],null,null,null,null,null,null,null,1])",
       "invalid length 11, expected 10 elements in sequence"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all failing cases, and the
  // trace tells them apart by name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_message_of(c.text), c.message);
  }
}

TEST(RelayConfig, ReadsWithDefaults) {
  auto r = relay(R"({"addr":"1.2.3.4:443","type":"tcp","extra":{"x":[1]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(leaf_address(relay_leaf_of(*r)).to_string(), "1.2.3.4:443");
  // The same record in array form must compare equal, which also shows that the skipped key extra
  // leaves nothing behind. If this second text did not read, value() would throw and fail the
  // test.
  EXPECT_EQ(*r, relay(R"(["tcp","1.2.3.4:443"])").value());

  // A tag may be a number that counts from 0 in the list of kinds: tcp is 0, tarwan 1, tls 2.
  r = relay(R"({"type":2,"sni":"s","inner":{"type":"tcp","addr":"h.test:1"}})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& tls = std::get<TlsRecord>(*r);
  EXPECT_TRUE(tls.alpn.empty());
  EXPECT_FALSE(tls.use_client_cert);

  r = relay(R"({"type":"tarwan","addr":"a:1","server":"g:2","username":"u","password":"p"})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& tw = std::get<TarwanLeaf>(*r);
  EXPECT_EQ(tw.salt, "");
  // The enumerator ends in an underscore because xor is a reserved word in C++; the JSON text has
  // plain xor.
  EXPECT_EQ(tw.encrypt, TarwanCipherMode::xor_);
  EXPECT_EQ(tw.mtu, 1400);
  // Four spellings of one mode: its name, its position (none 0, xor 1, aes 2), and a map with the
  // name as its single key, holding null or an empty object. A map with two keys is refused in the
  // table above.
  for (const char* encrypt : {R"("aes")", "2", R"({"aes":null})", R"({"aes":{}})"}) {
    auto e = relay(
        std::string(
            R"({"type":"tarwan","addr":"a:1","server":"g:2","username":"u","password":"p","encrypt":)") +
        encrypt + "}");
    ASSERT_TRUE(e) << encrypt;
    EXPECT_EQ(std::get<TarwanLeaf>(*e).encrypt, TarwanCipherMode::aes);
  }

  r = relay(
      R"({"type":"reality","sni":"s","public_key":"k","short_id":"ab","client_version":null,"inner":{"type":"tcp","addr":"a:1"}})");
  ASSERT_TRUE(r) << r.error().message;
  // Null stands for "not given" here because the field is optional. Fields that merely have a
  // default, such as mtu, psk and alpn, refuse null.
  EXPECT_FALSE(std::get<RealityRecord>(*r).client_version);

  r = relay(R"({"type":"tarmux","inner":{"type":"tcp","addr":"a:1","sni":"skipped"}})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& mux = std::get<TarmuxRelay>(*r);
  EXPECT_EQ(mux.psk, default_preshared_key());
  // The line above compares with the function that supplies the default, so the length is what
  // notices a default of another size.
  EXPECT_EQ(mux.psk.size(), 8u);
  EXPECT_TRUE(mux.route.empty());
  // One check covers three fields, so a failure says that one of them is set but not which.
  EXPECT_FALSE(mux.keepalive_interval_secs || mux.max_stream_window_size || mux.padding_max);

  // One element of ten is enough in array form: inner is required, and the fields after it take
  // their defaults when the array ends early.
  r = relay(R"([ "tarmux", {"type":"tcp","addr":"a:1"} ])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<TarmuxRelay>(*r).psk, default_preshared_key());

  // A number as the inner tag counts in the list of that slot. Position 2 is tls in both lists,
  // but 4 is tarmux at the top and shadow_tls inside a tarmux relay.
  r = relay(
      R"({"type":"tarmux","psk":"","keepalive_interval_secs":-5,"inner":{"type":2,"sni":"s","inner":{"type":"tcp","addr":"a:1"}}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<TarmuxRelay>(*r).psk, "");
  // The keepalive is a signed number and keeps -5, whereas max_stream_window_size refuses the same
  // value as no u32.
  EXPECT_EQ(std::get<TarmuxRelay>(*r).keepalive_interval_secs, -5);
  EXPECT_TRUE(std::holds_alternative<TlsRecord>(std::get<TarmuxRelay>(*r).inner));

  r = relay(
      R"({"type":"xhttp","path":"/p","host":"h","mode":"STREAM-ONE","padding_min":null,"download":null,"xmux":{"max_concurrency":1,"max_connections":2},"headers":[{"name":"a","value":"b"},["c","d"]],"inner":{"type":"tls","sni":"s","inner":{"type":"tcp","addr":"a:1"}}})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& x = std::get<XhttpRelay>(*r);
  // The mode is kept as the text gives it; its letter case is not changed.
  EXPECT_EQ(x.mode, "STREAM-ONE");
  EXPECT_FALSE(x.padding_min);
  EXPECT_FALSE(x.download);
  // Must stop the test on a wrong count, because the next line indexes the second header. That
  // header is written as an array, so its value comes from the second position.
  ASSERT_EQ(x.headers.size(), 2u);
  EXPECT_EQ(x.headers[1].value, "d");
}

// The chains end in tcp, udp and tarwan leaves. Udp is accepted under the tls record of an xhttp
// relay, although the error table refuses it under a tls relay and under xhttp's reality record.
TEST(RelayConfig, LeafOfEveryChain) {
  struct Case {
    const char* text;
    std::string address;
    bool tarwan;
  } const cases[] = {
      {R"({"type":"tls","sni":"s","inner":{"type":"tcp","addr":"[::1]:443"}})", "[::1]:443", false},
      {R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"tls","sni":"s","alpn":["h3"],"inner":{"type":"udp","addr":"10.0.0.1:443"}}})",
       "10.0.0.1:443", false},
      {R"({"type":"tarmux","inner":{"type":"shadow_tls","password":"p","sni":"s","inner":{"type":"tarwan","addr":"in.test:80","server":"g:1","username":"u","password":"p"}}})",
       "in.test:80", true},
      {R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"reality","sni":"s","public_key":"k","short_id":"","inner":{"type":"tcp","addr":"r.test:8443"}}})",
       "r.test:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = relay(c.text);
    // A failed ASSERT leaves the whole test, so the chains after a broken one are not tried in
    // that run.
    ASSERT_TRUE(r) << r.error().message;
    // The leaf holds pointers to the records inside r, so r has to stay alive and unchanged while
    // leaf is in use.
    const RelayLeaf leaf = relay_leaf_of(*r);
    // For a tarwan leaf the address is its addr and not its server: the third chain gives
    // in.test:80, not g:1.
    EXPECT_EQ(leaf_address(leaf).to_string(), c.address);
    EXPECT_EQ(std::holds_alternative<const TarwanLeaf*>(leaf), c.tarwan);
  }
}

}  // namespace
}  // namespace tarnix::core::config
