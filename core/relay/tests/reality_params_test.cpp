// The REALITY settings and the sealed session id, without a network.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/relay/reality_layer.hpp"
#include "crypto/aead.hpp"
#include "crypto/base64.hpp"
#include "crypto/hkdf.hpp"
#include "test_support/scripted_stream.hpp"
#include "test_support/temp_dir.hpp"
#include "tls/provider/reality_group.hpp"

namespace tarnix::core::relay {
namespace {

using base::Bytes;

// Checks the REALITY client's settings and its sealed session id without a server. The parser is
// run over a table of keys, short ids and versions with their exact error texts. For the session
// id the tests play the server's part with libcrypto: they derive the shared secret from the
// client's key share, turn it into a key with the hello's random and open the id. The last test
// gives bad settings to the whole layer over a scripted stream, to show which error wins and that
// nothing is sent.
std::array<std::uint8_t, 32> filled_key(std::uint8_t value) {
  std::array<std::uint8_t, 32> key;
  key.fill(value);
  return key;
}

std::string standard(base::ByteSpan key) {
  return crypto::base64_encode(key);
}

// The alphabets differ in two characters, '+' and '/', which become '-' and '_'. Padding goes
// first because the parser takes the URL-safe form only without it.
std::string url_safe(base::ByteSpan key) {
  std::string text = standard(key);
  while (text.ends_with('='))
    text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

TEST(RealityParams, ParsesKeysShortIdsAndVersionsOrFailsWithTheirTexts) {
  // All 0xff encodes to slashes, and as URL-safe to underscores.
  const auto key = filled_key(0xff);
  const std::string good = url_safe(key);
  // 32 bytes encode to 43 characters and one '=', so the first 43 are the key without its padding.
  // That is also the offset the missing-padding error names.
  const std::string unpadded_standard = standard(key).substr(0, 43);
  // Without a slash the text would read the same in both alphabets, parse as an unpadded URL-safe
  // key and not test the padding rule.
  ASSERT_NE(unpadded_standard.find('/'), std::string::npos);
  const std::optional<std::string> none;

  struct Row {
    const char* name;
    std::string public_key;
    std::string short_id;
    std::optional<std::string> client_version;
    // A shorter short id fills these from the left and the rest stays zero: "ab" gives 0xab and
    // seven zero bytes.
    std::array<std::uint8_t, 8> short_id_bytes;
    std::array<std::uint8_t, 3> version;
    std::string error;  // empty: parses
  };
  // Both forms of key are accepted, but a text that fits neither gets the standard alphabet's
  // error, as with the underscore (0x5f) of a padded URL-safe key. Short ids are read in pairs,
  // and a pair may be a plus sign and a digit: "+a01" gives 0x0a and 0x01. The pairs are decoded
  // before the length is checked, so "zz" at the end of an overlong id is reported as bad hex. A
  // version needs exactly three parts of 0 to 255, each with at most one plus sign.
  const Row rows[] = {
      {"url-safe key, no padding", good, "", none, {}, {26, 3, 27}, ""},
      {"standard key, canonical padding", standard(key), "", none, {}, {26, 3, 27}, ""},
      {"standard key without its padding",
       unpadded_standard,
       "",
       none,
       {},
       {},
       "reality public_key base64: missing padding at offset 43"},
      {"url-safe key with padding",
       good + "=",
       "",
       none,
       {},
       {},
       "reality public_key base64: invalid byte 0x5f at offset 0"},
      {"31-byte key",
       url_safe(base::ByteSpan(key).first(31)),
       "",
       none,
       {},
       {},
       "reality public_key must be 32 bytes"},
      {"empty key", "", "", none, {}, {}, "reality public_key must be 32 bytes"},
      {"key error before a short id error",
       "",
       "abc",
       none,
       {},
       {},
       "reality public_key must be 32 bytes"},
      {"two digits pad to eight bytes", good, "ab", none, {0xab}, {26, 3, 27}, ""},
      {"upper case", good, "AB", none, {0xab}, {26, 3, 27}, ""},
      {"sixteen digits",
       good,
       "0123456789abcdef",
       none,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {26, 3, 27},
       ""},
      {"plus sign and a digit", good, "+a01", none, {0x0a, 0x01}, {26, 3, 27}, ""},
      {"eighteen digits",
       good,
       "0123456789abcdef01",
       none,
       {},
       {},
       "reality short_id must be at most 8 bytes"},
      {"odd length",
       good,
       "abc",
       none,
       {},
       {},
       "reality short_id hex: hex string 'abc' has an odd length"},
      {"not hex",
       good,
       "01zz",
       none,
       {},
       {},
       "reality short_id hex: invalid hex 'zz': invalid digit found in string"},
      {"minus sign",
       good,
       "-1",
       none,
       {},
       {},
       "reality short_id hex: invalid hex '-1': invalid digit found in string"},
      {"bad pair before the length check",
       good,
       "0123456789abcdefzz",
       none,
       {},
       {},
       "reality short_id hex: invalid hex 'zz': invalid digit found in string"},
      {"version", good, "", "1.2.255", {}, {1, 2, 255}, ""},
      {"version with plus signs", good, "", "+1.+2.3", {}, {1, 2, 3}, ""},
      {"two numbers", good, "", "1.2", {}, {}, "reality client_version: expected x.y.z, got '1.2'"},
      {"four numbers",
       good,
       "",
       "1.2.3.4",
       {},
       {},
       "reality client_version: expected x.y.z, got '1.2.3.4'"},
      {"empty version", good, "", "", {}, {}, "reality client_version: expected x.y.z, got ''"},
      {"component over 255",
       good,
       "",
       "1.256.3",
       {},
       {},
       "reality client_version: invalid version component '256'"},
      {"empty component",
       good,
       "",
       "1..3",
       {},
       {},
       "reality client_version: invalid version component ''"},
      {"negative component",
       good,
       "",
       "1.-2.3",
       {},
       {},
       "reality client_version: invalid version component '-2'"},
      {"two plus signs",
       good,
       "",
       "++1.2.3",
       {},
       {},
       "reality client_version: invalid version component '++1'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_reality_params(row.public_key, row.short_id, row.client_version);
    if (!row.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), OutboundError::Kind::SpecParseError);
      // Settings errors share this prefix, so the rows hold only what follows it.
      EXPECT_EQ(parsed.error().display(), "parse outbound setting err:" + row.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    // Accepted rows all encode the same 32 bytes, whichever alphabet they use.
    EXPECT_EQ(parsed->public_key, key);
    EXPECT_EQ(parsed->short_id, row.short_id_bytes);
    EXPECT_EQ(parsed->client_version, row.version);
  }
}

// X25519 by libcrypto itself, as a server computes it.
std::array<std::uint8_t, 32> x25519(const std::array<std::uint8_t, 32>& private_key,
                                    base::ByteSpan peer) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  // Goes in as the size of the buffer and comes back as the number of bytes written.
  std::size_t len = out.size();
  // The order matters: the context must be initialised for deriving before it takes the peer, and
  // the secret needs both. The chain stops at the first call that fails.
  EXPECT_TRUE(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &len) == 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(own);
  return out;
}

// The public half of a raw private key, so the tests can give the client a server key whose
// private half they hold.
std::array<std::uint8_t, 32> x25519_public(const std::array<std::uint8_t, 32>& private_key) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &len), 1);
  EVP_PKEY_free(key);
  return out;
}

// What a server does with the session id: derive the key from the hello and
// open the id; nothing when it does not open.
std::optional<std::array<std::uint8_t, 16>> open_session_id(
    const std::array<std::uint8_t, 32>& server_private, base::ByteSpan client_share,
    const Bytes& hello, base::ByteSpan session_id) {
  // The server's private key with the client's share gives the same secret as the client's private
  // key with the server's public one, so no key has to be sent.
  const auto shared = x25519(server_private, client_share);
  std::array<std::uint8_t, 32> auth_key{};
  const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  // The salt is the first 20 bytes of the hello's random, which starts at offset 6 behind the
  // four-byte header and the two-byte version. The info is the seven letters without a terminating
  // zero.
  EXPECT_TRUE(crypto::hkdf(crypto::HkdfHash::Sha256, shared, base::ByteSpan(hello).subspan(6, 20),
                           info, auth_key));
  auto aead = crypto::Aead::create(crypto::AeadAlgorithm::Aes256Gcm, auth_key);
  // A 32-byte session id is 16 bytes of ciphertext and a 16-byte tag, which leaves 16 bytes of
  // plain text.
  std::array<std::uint8_t, 16> plain{};
  // The nonce is the other 12 bytes of the random, offsets 26 to 37. The whole hello is additional
  // data, with zeros still in place of the session id, so a server has to blank the id before it
  // opens it.
  if (!aead->open(base::ByteSpan(hello).subspan(26, 12), hello, session_id, plain))
    return std::nullopt;
  return plain;
}

// A ClientHello as the emission hands it to the hook: header, version,
// random, a 32-byte session id of zeros, then the rest of the message.
Bytes hello_with_zero_session_id() {
  // The message type, three length bytes filled in at the end, and the version.
  Bytes hello = {0x01, 0x00, 0x00, 0x00, 0x03, 0x03};
  for (int i = 0; i < 32; ++i)
    hello.push_back(static_cast<std::uint8_t>(0x40 + i));
  hello.push_back(32);
  hello.insert(hello.end(), 32, 0);
  for (int i = 0; i < 60; ++i)
    hello.push_back(static_cast<std::uint8_t>(i * 7));
  // The length leaves out the four header bytes: 6 + 32 + 1 + 32 + 60 = 131 bytes give 127. That
  // fits the lowest of the three length bytes, so the other two stay zero; a longer filler could
  // need more than this one byte.
  hello[3] = static_cast<std::uint8_t>(hello.size() - 4);
  return hello;
}

TEST(RealitySessionId, OpensUnderTheHellosKeyNonceAndDataOnly) {
  const std::array<std::uint8_t, 32> server_private = filled_key(0x21);
  const std::array<std::uint8_t, 32> client_private = filled_key(0x42);
  // Fixed private keys on both sides make the secret, and with it the sealed id, the same on each
  // run.
  const auto exchange = tls::RealityX25519KeyExchange::from_private_key(client_private);
  RealityParams params;
  params.public_key = x25519_public(server_private);
  params.short_id = {0xab, 0xcd, 0, 0, 0, 0, 0, 0};
  params.client_version = {1, 8, 4};
  const Bytes hello = hello_with_zero_session_id();
  const std::uint32_t now = 0x6655aa01;

  const RealitySeal seal = seal_reality_session_id(params, hello, exchange.get(), now);
  ASSERT_TRUE(seal.auth_key.has_value());
  const auto plain = open_session_id(server_private, exchange->pub_key(), hello, seal.session_id);
  ASSERT_TRUE(plain.has_value());
  // Three version bytes and a zero, the time as four bytes with the highest first (0x6655aa01
  // becomes 66 55 aa 01), then the eight bytes of the short id.
  const std::array<std::uint8_t, 16> expected = {1,    8,    4,    0, 0x66, 0x55, 0xaa, 0x01,
                                                 0xab, 0xcd, 0x00, 0, 0,    0,    0,    0};
  EXPECT_EQ(*plain, expected);

  // Any changed byte of the hello (key salt, nonce or additional data) and
  // the id no longer opens.
  for (std::size_t i = 0; i < hello.size(); ++i) {
    // A fresh copy each round, so exactly one bit differs from the hello that was sealed. Bytes
    // outside the random are caught as additional data alone.
    Bytes changed = hello;
    changed[i] ^= 0x01;
    EXPECT_FALSE(open_session_id(server_private, exchange->pub_key(), changed, seal.session_id))
        << "byte " << i;
  }
  // Nor under another server key.
  EXPECT_FALSE(open_session_id(filled_key(0x22), exchange->pub_key(), hello, seal.session_id));
}

// Sealing needs a shared secret and all 32 bytes of the random. When either is missing the id is
// still filled, but with random bytes, and no auth key comes back.
TEST(RealitySessionId, IsRandomWithoutAKeyShareOrAFullRandom) {
  const auto exchange = tls::RealityX25519KeyExchange::from_private_key(filled_key(0x42));
  RealityParams params;
  params.public_key = x25519_public(filled_key(0x21));
  const Bytes hello = hello_with_zero_session_id();
  // The random ends at offset 38, so 37 bytes are the longest hello that is still too short.
  const Bytes short_hello(hello.begin(), hello.begin() + 37);

  const struct {
    const char* name;
    const tls::ActiveKeyExchange* exchange;
    const Bytes& hello;
  } rows[] = {{"no key exchange", nullptr, hello},
              {"hello of 37 bytes", exchange.get(), short_hello}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RealitySeal first = seal_reality_session_id(params, row.hello, row.exchange, 1);
    const RealitySeal second = seal_reality_session_id(params, row.hello, row.exchange, 1);
    EXPECT_FALSE(first.auth_key.has_value());
    // The inputs of both calls are the same, so a sealed or constant id would repeat; only a
    // random one differs.
    EXPECT_NE(first.session_id, second.session_id);
  }
}

TEST(RealityLayer, SettingErrorsEndItBeforeAnythingIsSent) {
  // No client identity: an empty settings directory, read once per process.
  const test::TempDir settings_dir("reality-settings");
  ::setenv("TARNIX_SETTINGS_DIR", settings_dir.path().c_str(), 1);
  // Valid in each field; the rows copy it and spoil what they test, so an error can be traced to
  // that change.
  RealityLayerSettings good;
  good.sni = "example.com";
  good.public_key = url_safe(filled_key(0x01));
  good.short_id = "ab";

  struct Row {
    const char* name;
    RealityLayerSettings settings;
    std::string error;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"bad key", good, "parse outbound setting err:reality public_key must be 32 bytes"});
  // back() is the row just added, so each change has to come before the next push_back.
  rows.back().settings.public_key = "AAAA";
  rows.push_back({"empty sni", good, "not support protocal:invalid SNI"});
  rows.back().settings.sni = "";
  rows.push_back({"sni with a blank", good, "not support protocal:invalid SNI"});
  rows.back().settings.sni = "exa mple.com";
  // This row and the next have two faults each and fix the order of the checks: the REALITY
  // parameters first, then the client identity, then the server name.
  rows.push_back({"parameters before the name", good,
                  "parse outbound setting err:reality short_id hex: hex string 'a' has an odd "
                  "length"});
  rows.back().settings.short_id = "a";
  rows.back().settings.sni = "";
  rows.push_back(
      {"client identity before the name", good, "tls inner err:client cert setup failed: "});
  rows.back().settings.use_client_cert = true;
  rows.back().settings.sni = "";

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::testing::run_async([&]() -> boost::asio::awaitable<void> {
      // A script without steps: the layer is expected neither to read nor to write before it
      // reports the error.
      auto stream = std::make_unique<test::ScriptedStream>(std::vector<test::script::Step>{});
      // Taken while `stream` still owns the object; the next line moves it away, and the script is
      // needed after the layer is done.
      const auto script = stream->script();
      base::IoResult<std::unique_ptr<base::ByteStream>> inner = std::move(stream);
      auto connect = connect_reality_layer(std::move(inner), row.settings);
      auto result = co_await std::move(connect);
      EXPECT_TRUE(script->finished()) << script->unplayed();
      EXPECT_FALSE(result.has_value());
      if (result) co_return;
      EXPECT_EQ(result.error().kind(), base::IoKind::Other);
      // The identity's own reason follows the client-certificate text.
      if (row.error.ends_with(": "))
        EXPECT_TRUE(result.error().display().starts_with(row.error)) << result.error().display();
      else
        EXPECT_EQ(result.error().display(), row.error);
    });
  }

  // An inner layer's failure comes back unchanged.
  base::testing::run_async([&]() -> boost::asio::awaitable<void> {
    // The settings are good here, so the only possible source of an error is the inner result. Its
    // kind must stay TimedOut and not become the Other of the layer's own failures.
    base::IoResult<std::unique_ptr<base::ByteStream>> inner = std::unexpected(
        base::IoError::custom(base::IoKind::TimedOut, "connect remote [x:1] timeout"));
    auto connect = connect_reality_layer(std::move(inner), good);
    auto result = co_await std::move(connect);
    EXPECT_FALSE(result.has_value());
    if (result) co_return;
    EXPECT_EQ(result.error().kind(), base::IoKind::TimedOut);
    EXPECT_EQ(result.error().display(), "connect remote [x:1] timeout");
  });
}

}  // namespace
}  // namespace tarnix::core::relay
