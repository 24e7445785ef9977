// ShadowTLS pieces without a server: the mode choice, the running HMAC tags,
// the version 3 session id and handshake filter, and the record stream's
// framing, tags and ends over scripted relays. Expected tags come from
// one-shot HMAC-SHA1 over everything fed, computed here independently of the
// running state.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/outbound/shadowtls/record_codec.hpp"
#include "core/outbound/shadowtls/shadowtls_client.hpp"
#include "core/outbound/shadowtls/shadowtls_stream.hpp"
#include "core/outbound/shadowtls/tag_state.hpp"
#include "core/outbound/shadowtls/v3_handshake.hpp"
#include "test_support/hex.hpp"
#include "test_support/loopback.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::shadowtls {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using base::ByteSpan;
using test::ScriptedStream;
namespace script = test::script;

const Bytes kPassword = test::text_bytes("unit-pass");

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty span's data() may be null, so kEmpty supplies a valid pointer while the length stays 0.
// The 20 bytes are the size of a SHA-1 digest.
Bytes one_shot_hmac(ByteSpan key, ByteSpan data) {
  Bytes out(20);
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes digest_of(const TagState& mac) {
  const auto d = mac.digest();
  return Bytes(d.begin(), d.end());
}

// What a peer keeps for a running tag: everything fed, HMAC'd at once.
struct ReferenceMac {
  Bytes fed;
  // Does not add the tag to fed. Whether a tag counts towards later ones differs by use, so the
  // caller feeds it where it should.
  Bytes tag() const {
    const Bytes full = one_shot_hmac(kPassword, fed);
    return Bytes(full.begin(), full.begin() + kTagLen);
  }
  void feed(ByteSpan b) { fed.insert(fed.end(), b.begin(), b.end()); }
};

// The length is derived from the payload: a 4-byte tag and 9 data bytes give the header 17 03 03
// 00 0d. The cast would cut the length of a payload over 65535 bytes.
Bytes record(std::uint8_t type, ByteSpan payload, std::array<std::uint8_t, 2> version = {3, 3}) {
  const RecordHeader h{
      .type = type, .version = version, .length = static_cast<std::uint16_t>(payload.size())};
  const auto head = h.encode();
  return concat({head, payload});
}

// A server record of the data phase: tag from `mac` (data, then the tag fed).
Bytes server_record(ReferenceMac& mac, ByteSpan data) {
  // The order is data, tag, then the tag itself fed. The next record's tag therefore covers this
  // record's data and tag too, which ties records to their sequence.
  mac.feed(data);
  const Bytes tag = mac.tag();
  mac.feed(tag);
  return record(kApplicationDataType, concat({tag, data}));
}

// No trimming and no case folding: " v2" and "V2" both fall to version 3, as does an absent mode.
TEST(ShadowTlsMode, OnlyLowerCaseV2SelectsVersion2) {
  const struct {
    std::optional<std::string> mode;
    ShadowTlsMode want;
  } cases[] = {{"v2", ShadowTlsMode::V2},       {"V2", ShadowTlsMode::V3},
               {"v3", ShadowTlsMode::V3},       {"", ShadowTlsMode::V3},
               {"anything", ShadowTlsMode::V3}, {std::nullopt, ShadowTlsMode::V3},
               {" v2", ShadowTlsMode::V3}};
  for (const auto& c : cases)
    EXPECT_EQ(shadowtls_mode(c.mode), c.want) << c.mode.value_or("(absent)");
}

// Taking a tag must not close the running HMAC: after "ab" and a tag, feeding "c" has to give the
// digest of "abc".
TEST(TagState, StaysOpenAcrossTagsAndCopies) {
  TagState mac(kPassword);
  mac.feed(test::text_bytes("ab"));
  const Tag first = mac.tag();
  TagState copy = mac;
  mac.feed(test::text_bytes("c"));
  const Bytes ab = one_shot_hmac(kPassword, test::text_bytes("ab"));
  EXPECT_EQ(Bytes(first.begin(), first.end()), Bytes(ab.begin(), ab.begin() + 4));
  const auto abc = one_shot_hmac(kPassword, test::text_bytes("abc"));
  EXPECT_EQ(digest_of(mac), abc);
  // The copy did not see "c".
  EXPECT_EQ(copy.tag(), first);
  // An empty password is a key like any other.
  TagState empty(ByteSpan{});
  empty.feed(test::text_bytes("x"));
  EXPECT_EQ(digest_of(empty), one_shot_hmac(ByteSpan{}, test::text_bytes("x")));
}

TEST(ShadowTlsV3, SessionIdEndsInTheHelloTag) {
  // Handshake header, version, random, session id length, 32 zero bytes,
  // then the rest of a hello.
  Bytes hello = concat({test::hex("01 00 00 60 03 03"), Bytes(32, 0x11), test::hex("20"),
                        Bytes(32, 0), Bytes(30, 0x22)});
  std::array<std::uint8_t, kSessionIdRandomLen> random{};
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto id = v3_session_id(kPassword, hello, random);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 28), Bytes(random.begin(), random.end()));
  Bytes zeroed = hello;
  // The tag is computed with the random part already in place. The id starts at 6 + 32 + 1 = 39,
  // so bytes 39 to 66 take the random and 67 to 70 stay zero where the tag will go.
  std::copy(random.begin(), random.end(), zeroed.begin() + 39);
  const Bytes tag = one_shot_hmac(kPassword, zeroed);
  EXPECT_EQ(Bytes(id.begin() + 28, id.end()), Bytes(tag.begin(), tag.begin() + 4));
  // A hello too short to hold the id gets 32 zero bytes.
  hello.resize(70);
  // The id ends at byte 70, counted from 0, so a hello needs at least 71 bytes; 70 is one short.
  EXPECT_EQ(v3_session_id(kPassword, hello, random), (std::array<std::uint8_t, 32>{}));
}

// A ServerHello up to its session id: handshake header and version take 6 bytes, so the random,
// filled with one value, starts at offset 6, where the filter has to find it.
Bytes server_hello_body(std::uint8_t fill) {
  return concat({test::hex("02 00 00 46 03 03"), Bytes(32, fill), test::hex("20"), Bytes(32, 7)});
}

// Runs one record through the filter; returns what the TLS client gets.
Bytes filtered(V3HandshakeState& state, ByteSpan whole) {
  RecordHeader header = RecordHeader::parse(whole.first(kHeaderLen));
  Bytes body(whole.begin() + kHeaderLen, whole.end());
  filter_v3_handshake_record(state, header, body);
  const auto head = header.encode();
  return concat({head, body});
}

// The order of records matters throughout, because one state carries the server random, the
// masking key and the running HMAC from step to step. mac mirrors that state on the server's side
// and must be fed in the same order.
TEST(ShadowTlsV3, HandshakeFilterUnmasksTaggedRecordsOnly) {
  V3HandshakeState state(kPassword);
  const Bytes junk = test::hex("01 02 03 04 05 06 07 08");
  // Before a ServerHello application data passes as it is.
  const Bytes early = record(kApplicationDataType, junk);
  EXPECT_EQ(filtered(state, early), early);
  EXPECT_FALSE(state.verified);

  // A HelloRetryRequest's random is replaced by the next ServerHello's.
  filtered(state, record(kHandshakeType, server_hello_body(0x33)));
  const Bytes hello = record(kHandshakeType, server_hello_body(0x44));
  EXPECT_EQ(filtered(state, hello), hello);
  const Bytes sr(32, 0x44);
  ASSERT_TRUE(state.server_random.has_value());
  EXPECT_EQ(Bytes(state.server_random->begin(), state.server_random->end()), sr);
  Bytes key(32);
  // The masking key is SHA-256 of the password followed by the server random.
  const Bytes keyed = concat({kPassword, sr});
  SHA256(keyed.data(), keyed.size(), key.data());
  EXPECT_EQ(Bytes(state.masking_key.begin(), state.masking_key.end()), key);

  ReferenceMac mac{.fed = sr};
  const auto tagged = [&](ByteSpan plain) {
    Bytes masked(plain.begin(), plain.end());
    for (std::size_t i = 0; i < masked.size(); ++i)
      masked[i] ^= key[i % 32];
    // The HMAC runs over the masked bytes, so a peer can check the tag before unmasking. The tag
    // itself is not fed, unlike in the data phase.
    mac.feed(masked);
    return record(kApplicationDataType, concat({mac.tag(), masked}));
  };
  // 40 bytes: the mask wraps around its 32 bytes.
  const Bytes plain1(40, 0x5A);
  // The 44-byte body comes out as 40: tag gone, mask undone and the header's length lowered to
  // match.
  EXPECT_EQ(filtered(state, tagged(plain1)), record(kApplicationDataType, plain1));
  EXPECT_TRUE(state.verified);

  // A record without a valid tag passes byte for byte, clears the flag, and
  // its bytes after the first 4 still feed the running HMAC.
  const Bytes untagged = record(kApplicationDataType, junk);
  EXPECT_EQ(filtered(state, untagged), untagged);
  EXPECT_FALSE(state.verified);
  // Of the 8 junk bytes the first 4 stand where a tag would, so 05 to 08 are fed. Without this
  // line the next tagged record would not verify.
  mac.feed(ByteSpan(junk).subspan(4));

  const Bytes plain2 = test::hex("aa bb cc");
  EXPECT_EQ(filtered(state, tagged(plain2)), record(kApplicationDataType, plain2));
  EXPECT_TRUE(state.verified);

  // A body of only 4 bytes feeds nothing and is no tagged record.
  const Bytes four = record(kApplicationDataType, test::hex("00 00 00 00"));
  EXPECT_EQ(filtered(state, four), four);
  EXPECT_FALSE(state.verified);
  EXPECT_EQ(filtered(state, tagged(plain1)), record(kApplicationDataType, plain1));
}

// The verdict alone is not enough: what the state has absorbed decides whether later records
// verify, so fed_after is compared as well. A refusal for version or shortness feeds nothing,
// while a wrong tag still feeds the data.
TEST(ShadowTlsV3, RecordVerification) {
  const Bytes data = test::hex("10 20 30");
  ReferenceMac ref;
  ref.feed(data);
  const Bytes payload = concat({ref.tag(), data});
  const RecordHeader good{.type = kApplicationDataType, .version = {3, 3}, .length = 7};
  const struct {
    const char* name;
    RecordHeader header;
    Bytes payload;
    bool feed_tag;
    bool match;
    Bytes fed_after;  // what the state holds afterwards
  } cases[] = {
      {"match, tag fed", good, payload, true, true, concat({data, ref.tag()})},
      {"match, tag not fed", good, payload, false, true, data},
      {"version 03 01", {.type = 23, .version = {3, 1}, .length = 7}, payload, true, false, {}},
      {"shorter than a tag", good, test::hex("01 02 03"), true, false, {}},
      // The computed tag is fed, whatever the record carried.
      {"wrong tag", good, concat({test::hex("00 00 00 00"), data}), true, false,
       concat({data, ref.tag()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TagState mac(kPassword);
    EXPECT_EQ(verify_v3_record(mac, c.header, c.payload, c.feed_tag), c.match);
    const auto want = one_shot_hmac(kPassword, c.fed_after);
    EXPECT_EQ(digest_of(mac), want);
  }
}

// The stream's data-phase tag states, as after a handshake with `sr`.
const Bytes kServerRandom(32, 0x42);

// Writes are tagged with the 'C' state and reads checked with the 'S' state. The handshake state
// goes along so that late records of the cover handshake can be recognised and skipped.
ShadowTlsStream v3_stream(ScriptedStream relay) {
  TagState handshake(kPassword);
  handshake.feed(kServerRandom);
  return ShadowTlsStream::v3(std::make_unique<ScriptedStream>(std::move(relay)),
                             std::move(handshake), v3_data_mac(kPassword, kServerRandom, 'C'),
                             v3_data_mac(kPassword, kServerRandom, 'S'));
}

// Matches v3_data_mac: server random, then the direction byte, so the same data gets a different
// tag each way.
ReferenceMac reference(std::uint8_t direction) {
  return ReferenceMac{.fed = concat({kServerRandom, Bytes{direction}})};
}

// A record holds at most 65535 bytes and the tag takes 4, so the 70000-byte write reports 65531
// and leaves 4469 to the caller. The second record is 4 + 10 = 14, or 0e, and its tag also covers
// the first data and tag.
TEST(ShadowTlsStream, Version3WritesOneTaggedRecordPerCall) {
  const Bytes big = test::random_bytes(70000);
  const Bytes small = test::hex("01 02 03 04 05 06 07 08 09 0a");
  ReferenceMac client = reference('C');
  client.feed(ByteSpan(big).first(65531));
  const Bytes tag1 = client.tag();
  client.feed(tag1);
  client.feed(small);
  const Bytes tag2 = client.tag();
  ScriptedStream relay({
      // Taken in pieces: the record is finished before the call returns.
      script::Write{concat({test::hex("17 03 03 ff ff"), tag1, ByteSpan(big).first(65531)}), 9000},
      script::Write{concat({test::hex("17 03 03 00 0e"), tag2, small})},
  });
  // Taken before the relay is moved into the stream, to ask afterwards whether the whole script
  // was played.
  auto played = relay.script();
  auto stream = v3_stream(std::move(relay));
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto n = co_await stream.write_some(big);
    EXPECT_EQ(n.value_or(0), 65531u);
    n = co_await stream.write_some(small);
    EXPECT_EQ(n.value_or(0), 10u);
  });
  EXPECT_TRUE(played->finished()) << played->unplayed();
}

// The 8-byte prefix takes room from the first record only: 65535 - 8 = 65527 data bytes, then a
// full 65535. Version 2 records carry no tag.
TEST(ShadowTlsStream, Version2PrefixesTheFirstRecordOnly) {
  const Bytes data = test::random_bytes(140000);
  const ShadowTlsStream::Prefix prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  ScriptedStream relay({
      script::Write{concat({test::hex("17 03 03 ff ff"), prefix, ByteSpan(data).first(65527)})},
      script::Write{concat({test::hex("17 03 03 ff ff"), ByteSpan(data).subspan(65527, 65535)})},
  });
  auto played = relay.script();
  auto stream =
      ShadowTlsStream::v2(std::make_unique<ScriptedStream>(std::move(relay)), nullptr, prefix);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto n = co_await stream.write_some(data);
    EXPECT_EQ(n.value_or(0), 65527u);
    n = co_await stream.write_some(ByteSpan(data).subspan(65527));
    EXPECT_EQ(n.value_or(0), 65535u);
  });
  EXPECT_TRUE(played->finished()) << played->unplayed();
}

struct ReadResult {
  Bytes data;
  std::optional<base::IoError> error;  // none: clean end
};

ReadResult read_all(ShadowTlsStream& stream) {
  ReadResult out;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    Bytes buf(7);  // small: records are handed out over several reads
    for (;;) {
      // Three endings: an error is kept with the data read before it, zero bytes means a clean
      // end, and anything else is appended.
      auto n = co_await stream.read_some(buf);
      if (!n) {
        out.error = n.error();
        co_return;
      }
      if (*n == 0) co_return;
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + *n);
    }
  });
  return out;
}

// A record tagged like one of the cover handshake: handshake_mac fed its
// payload after the tag, the tag not fed.
Bytes cover_record(ReferenceMac& handshake, ByteSpan payload) {
  handshake.feed(payload);
  return record(kApplicationDataType, concat({handshake.tag(), payload}));
}

TEST(ShadowTlsStream, Version3Reads) {
  const Bytes one = test::hex("11 22 33 44 55 66 77 88 99");
  const Bytes two = test::hex("aa bb");
  // Builds the relay's script and the expected result for one named case. Both HMAC states start
  // anew in each call, and server_record advances its state in the order it is called, not in the
  // order the script plays.
  const auto scenario = [&](const char* name) -> std::pair<std::vector<script::Step>, ReadResult> {
    ReferenceMac server = reference('S');
    ReferenceMac handshake{.fed = kServerRandom};
    const Bytes alert = record(21, test::hex("01 00"));
    const std::string n = name;
    // Neither the alert, type 21, nor the late cover record may surface or disturb the data tags;
    // the reader sees one and two joined.
    if (n == "skips") {
      const Bytes cover = cover_record(handshake, test::hex("de ad be ef 00"));
      const Bytes r1 = server_record(server, one);
      const Bytes r2 = server_record(server, two);
      return {{script::Read{alert}, script::Read{cover}, script::Read{r1}, script::Read{r2},
               script::Eof{}},
              {concat({one, two}), std::nullopt}};
    }
    // r2's tag covers r1 as well, so when it arrives first it fails and nothing is delivered.
    if (n == "swapped") {
      const Bytes r1 = server_record(server, one);
      const Bytes r2 = server_record(server, two);
      return {{script::Read{r2}, script::Read{r1}},
              {{}, base::IoError::custom(base::IoKind::InvalidData, "appdata verify failed")}};
    }
    // After the first data record a cover record is no longer skipped but refused, though the data
    // already read stays delivered.
    if (n == "cover flag cleared") {
      const Bytes r1 = server_record(server, one);
      const Bytes cover = cover_record(handshake, test::hex("de ad be ef 00"));
      return {{script::Read{r1}, script::Read{cover}},
              {one, base::IoError::custom(base::IoKind::InvalidData, "appdata verify failed")}};
    }
    // The tag is right for the data, so the version bytes alone cause the refusal.
    if (n == "version 03 01") {
      server.feed(one);
      const Bytes tag = server.tag();
      return {{script::Read{record(kApplicationDataType, concat({tag, one}), {3, 1})}},
              {{}, base::IoError::custom(base::IoKind::InvalidData, "appdata verify failed")}};
    }
    const Bytes r1 = server_record(server, one);
    // Only 2 of the 5 header bytes arrive. The end is not clean then, unlike an end between
    // records.
    if (n == "eof in header")
      return {{script::Read{r1}, script::Read{test::hex("17 03")}, script::Eof{}},
              {one, base::IoError::custom(base::IoKind::UnexpectedEof, "unexpected eof")}};
    // eof in body
    return {{script::Read{Bytes(r1.begin(), r1.begin() + 8)}, script::Eof{}},
            {{}, base::IoError::custom(base::IoKind::UnexpectedEof, "unexpected eof")}};
  };
  for (const char* name : {"skips", "swapped", "cover flag cleared", "version 03 01",
                           "eof in header", "eof in body"}) {
    SCOPED_TRACE(name);
    auto [steps, want] = scenario(name);
    auto stream = v3_stream(ScriptedStream(std::move(steps)));
    const ReadResult got = read_all(stream);
    EXPECT_EQ(got.data, want.data);
    ASSERT_EQ(got.error.has_value(), want.error.has_value());
    if (want.error) {
      EXPECT_EQ(got.error->kind(), want.error->kind());
      EXPECT_EQ(got.error->display(), want.error->display());
    }
  }
}

}  // namespace
}  // namespace tarnix::core::shadowtls
