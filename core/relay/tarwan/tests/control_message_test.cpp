// The tarwan message codec: the messages the service builds (fixed vectors
// made with Python's hashlib and cryptography under the default digest
// constant), the parser, the OPENACK attribute walk and the reject text, each
// from a table.
#include "core/relay/tarwan/control_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnix/build_settings.hpp"
#include "test_support/hex.hpp"

namespace tarnix::core::tarwan {
namespace {

using test::hex;

using namespace std::literals;

// Shared by the tests below. The digests in the tables depend on these six bytes, so changing them
// breaks the fixed vectors of this session.
const SessionIds kSession{{0x0a, 0x0b}, {0x01, 0x02, 0x03, 0x04}};

// The constant is a build setting; under another value the digests and the password block change,
// and the fixed vectors no longer apply.
bool default_constant() {
  return build::kTarwanDigestConstant == std::array<std::uint8_t, 2>{0xa5, 0x1e};
}

// The spans are read before the function returns, so passing temporaries in the braces is fine.
base::Bytes cat(std::initializer_list<base::ByteSpan> parts) {
  base::Bytes out;
  for (auto p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes a view, so NULs inside the text survive if the caller passes a sv literal.
base::Bytes text_bytes(std::string_view text) {
  const auto b = base::as_bytes(text);
  return base::Bytes(b.begin(), b.end());
}

// A control message of the test session with a good digest.
base::Bytes control(MessageType type, const base::Bytes& body = {}) {
  // The body can be added after the digest without touching it, because the digest covers the
  // header alone. The tables use this to pair good digests with malformed bodies.
  const Header h = message_header(type, TarwanCipherMode::none, kSession);
  return cat({h, message_digest(h), body});
}

TEST(TarwanMessages, BuildsTheFixedVectors) {
  if (!default_constant()) GTEST_SKIP() << "vectors are for the default digest constant";
  // In the expected bytes, 0305-style pairs are type and length: 03 04 is the MTU 0x0578, 01 07
  // the five-letter name, 02 12 the 16-byte password block and 08 03 the method.
  const base::Bytes login =
      build_login_request("alice", "secret", "s4lt", 1400, TarwanCipherMode::aes);
  EXPECT_EQ(login, hex("1302000000000000 f941c7f2f74a8fcbf8bad82180f6162b 03040578"
                       "0107616c696365 0212 9000a68c3fe9e46bd0b55ecc218a0f85 080302"));
  EXPECT_EQ(login.size(), 56u);  // 51 + a 5-byte name

  // An empty password enciphers 16 zero bytes; its digest is the mode-0 header's.
  const base::Bytes empty = build_login_request("alice", "", "s4lt", 1400, TarwanCipherMode::none);
  // Bytes 8 to 23 are the digest. It differs from the one above because the mode byte in the
  // header is 0 instead of 2.
  EXPECT_EQ(base::Bytes(empty.begin() + 8, empty.begin() + 24),
            hex("4c645642d94a8dbd0d9ba89a1237071b"));
  // The password block starts at 37: 24 for header and digest, 4 for the MTU, 7 for the name
  // attribute and 2 for the block's own type and length.
  EXPECT_EQ(base::Bytes(empty.begin() + 37, empty.begin() + 53),
            hex("75d4b96043a8889e884856c8b0471e66"));

  const SessionIds s{{0x01, 0x02}, {0x03, 0x04, 0x05, 0x06}};
  EXPECT_EQ(build_close_message(TarwanCipherMode::xor_, s),
            hex("1701010203040506 74f247d727c64a012ebe8fe40ce75622"));
  // The timestamp and the three figures come out with their lowest byte first, so
  // 0x1122334455667788 begins with 88.
  EXPECT_EQ(build_echo_request(TarwanCipherMode::aes, s, 0x1122334455667788, {1, 2, 3}),
            hex("1502010203040506 3a0e39e8f8bfcf9ccd2a24590ce7901c 8877665544332211 "
                "01000000 02000000 03000000"));
  // Digests of three types that the service builders do not produce, checked through
  // message_header and message_digest directly.
  for (auto [type, digest] : {std::pair{17, "a3724a66c5dca199f292fb2b9e14dcde"},
                              std::pair{18, "e2966423ef51fa4c0e9cd93257551947"},
                              std::pair{22, "48a4fa4fd03be3d720734390e2d6048e"}}) {
    const Header h =
        message_header(static_cast<MessageType>(type), TarwanCipherMode::none, kSession);
    const Digest d = message_digest(h);
    EXPECT_EQ(base::Bytes(d.begin(), d.end()), hex(digest)) << type;
  }
}

TEST(TarwanMessages, LoginRequestCutsALongNameButKeysTheWholeOne) {
  // 300 bytes is past the 253 that fit one attribute, so 47 are cut.
  const std::string name(300, 'u');
  const base::Bytes login = build_login_request(name, "p", "", 1500, TarwanCipherMode::xor_);
  ASSERT_EQ(login.size(), 51u + 253u);
  // The name attribute follows the 24 bytes of header and digest and the 4 of the MTU, so its type
  // is at 28 and its length at 29.
  EXPECT_EQ(login[28], 1);
  EXPECT_EQ(login[29], 255);  // 253 + 2
  // The added letter is number 301, beyond the cut, so it can show up in the key but not in the
  // name sent.
  const base::Bytes other = build_login_request(name + "v", "p", "", 1500, TarwanCipherMode::xor_);
  // Same attribute 1, different password block (the key covers the whole name).
  EXPECT_TRUE(std::equal(login.begin(), login.begin() + 283, other.begin()));
  // The name ends at 30 + 253 = 283. Two bytes of type and length follow, and the block takes 285
  // to 300.
  EXPECT_FALSE(std::equal(login.begin() + 285, login.begin() + 301, other.begin() + 285));
  // A password past 16 bytes adds nothing.
  EXPECT_EQ(build_login_request("u", "0123456789abcdefXYZ", "s", 1, TarwanCipherMode::none),
            build_login_request("u", "0123456789abcdef", "s", 1, TarwanCipherMode::none));
}

struct ParseCase {
  std::string name;
  base::Bytes datagram;
  std::variant<ParseError, std::size_t> expect;  // an error, or the variant's index
};

// Gets the index from a default-made T, so the table does not depend on the order of the variant's
// alternatives.
template <class T>
std::size_t index_of() {
  return ControlMessage(T{}).index();
}

TEST(TarwanMessages, ParsesFromTable) {
  // Takes the bytes by value, so the shared messages stay intact.
  auto flipped = [](base::Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  auto cut = [](base::Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // Eight body bytes, the least that an echo reply needs; the 31-byte case cuts one off.
  const base::Bytes echo = control(MessageType::EchoReply, hex("0807060504030201"));
  // The sizes sit on both sides of the limits: 8 for a bare header, 24 with the digest, 32 for an
  // echo reply and 16 for a fragment's fixed part. In "fragment longer than sent" the word is
  // 0x00010000, a length of 2, with one byte present. In "fragment" it is 0x00008000, a length of
  // 1, and the second byte is ignored. Unknown types must parse as messages, not as errors.
  const std::vector<ParseCase> cases = {
      {"7 bytes", hex("17 00 0a0b 010203"), ParseError::Truncated},
      {"bare close of 8", hex("17 00 0a0b 01020304"), index_of<Close>()},
      {"close of 9", hex("17 00 0a0b 01020304 00"), ParseError::Truncated},
      {"close of 12", hex("17 00 0a0b 01020304 00000000"), ParseError::Truncated},
      {"close with digest", control(MessageType::Close), index_of<Close>()},
      {"close, one digest bit off", flipped(control(MessageType::Close), 23),
       ParseError::BadDigest},
      {"reject of 23", cut(control(MessageType::Reject), 1), ParseError::Truncated},
      {"reject, header bit off", flipped(control(MessageType::Reject, hex("1003 41")), 1),
       ParseError::BadDigest},
      {"reject", control(MessageType::Reject, hex("1003 41")), index_of<Reject>()},
      {"openack, one digest bit off", flipped(control(MessageType::OpenAck), 8),
       ParseError::BadDigest},
      {"openack method 3", control(MessageType::OpenAck, hex("0803 03")),
       ParseError::OpenAckDataMethod},
      {"echo reply of 31", cut(echo, 1), ParseError::EchoBody},
      {"echo reply of 24", control(MessageType::EchoReply), ParseError::EchoBody},
      {"echo reply of 40", control(MessageType::EchoReply, base::Bytes(16, 1)),
       index_of<EchoReply>()},
      {"data of 8", hex("14 00 0a0b 01020304"), index_of<DataMessage>()},
      {"type 25", hex("19 00 0a0b 01020304 45"), index_of<DataMessage>()},
      {"type 32", hex("20 00 0a0b 01020304 45"), index_of<DataMessage>()},
      {"fragment of 15", hex("22 00 0a0b 01020304 00000001 000000"), ParseError::Truncated},
      {"fragment length 0", hex("22 00 0a0b 01020304 00000001 00000000"),
       ParseError::FragmentLength},
      {"fragment longer than sent", hex("22 00 0a0b 01020304 00000001 00000100 aa"),
       ParseError::FragmentLength},
      {"fragment", hex("22 00 0a0b 01020304 00000001 00800000 aabb"), index_of<FragmentMessage>()},
      {"login from a gateway", hex("13 00 0a0b 01020304"), index_of<UnknownMessage>()},
      {"echo request from a gateway", hex("15 00 0a0b 01020304"), index_of<UnknownMessage>()},
      {"type 33", hex("21 00 0a0b 01020304"), index_of<UnknownMessage>()},
      {"type 16", hex("10 00 0a0b 01020304"), index_of<UnknownMessage>()},
      {"type 35", hex("23 00 0a0b 01020304"), index_of<UnknownMessage>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_control_message(c.datagram);
    // The kind of expectation tells whether the parse should fail. The ASSERT comes first because
    // reading error() of a success, or the value of a failure, is not allowed.
    if (const auto* error = std::get_if<ParseError>(&c.expect)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *error) << parse_error_text(r.error());
    } else {
      ASSERT_TRUE(r) << parse_error_text(r.error());
      EXPECT_EQ(r->index(), std::get<std::size_t>(c.expect));
    }
  }
}

TEST(TarwanMessages, ParsedFieldsBorrowTheDatagram) {
  // The eight ff bytes after the timestamp must not disturb it.
  const base::Bytes echo =
      control(MessageType::EchoReply, hex("0807060504030201 ffffffffffffffff"));
  auto r = parse_control_message(echo);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<EchoReply>(*r).timestamp, 0x0102030405060708u);
  EXPECT_EQ(std::get<EchoReply>(*r).session, kSession);

  const base::Bytes data = hex("18 02 0a0b 01020304 4500");
  r = parse_control_message(data);
  const auto& d = std::get<DataMessage>(*r);
  EXPECT_TRUE(d.ciphered);
  // Equal pointers prove that the payload was not copied: data has to stay alive while d is used.
  EXPECT_EQ(d.payload.data(), data.data() + 8);
  EXPECT_EQ(d.payload.size(), 2u);

  // Length 3 in bits 15..25, bit 0 set, the other bits ignored; bytes past
  // the length ignored.
  const base::Bytes fragment = hex("22 00 0a0b 01020304 0000abcd ffff01fc 010203 0405");
  // The word reads as 0xfc01ffff. Shifted right by 15 and masked with 0x7FF it gives 3, while the
  // set bits above 25 and between 1 and 14 have no effect.
  r = parse_control_message(fragment);
  const auto& f = std::get<FragmentMessage>(*r);
  EXPECT_EQ(f.id, 0xabcdu);
  EXPECT_TRUE(f.second);
  EXPECT_EQ(base::Bytes(f.bytes.begin(), f.bytes.end()), hex("010203"));
  EXPECT_EQ(f.session, kSession);

  // The temporary datagram is gone after this line, which is harmless here since an UnknownMessage
  // holds just the type number.
  r = parse_control_message(hex("21 00 0a0b 01020304"));
  EXPECT_EQ(std::get<UnknownMessage>(*r).type, 33);
}

// The expected value leaves the session out; the loop fills it in.
struct AckCase {
  std::string name;
  base::Bytes attributes;
  OpenAck expect;
};

TEST(TarwanMessages, WalksOpenAckAttributesFromTable) {
  const IPv4Bytes a{10, 0, 0, 2}, b{10, 0, 0, 1};
  // The expected fields are, in order, MTU, tunnel address, address list, peer address and method.
  // Fields left out keep their defaults, which shows that an attribute was ignored or cleared. In
  // "an item longer than the rest", 06 09 asks for 7 bytes and 4 remain, so the peer address is
  // not set, while the tunnel address read before it stays.
  const std::vector<AckCase> cases = {
      {"none", {}, {}},
      {"all",
       hex("0304 0578 0406 0a000002 050a 0a000002 0a000001 0606 0a000001 0803 02"),
       {1400, a, {a, b}, b, TarwanCipherMode::aes}},
      {"mtu of another length ignored, the last valid one counts",
       hex("0304 0578 0305 000000 0304 0240"),
       {576}},
      {"a short attribute 4 clears an earlier one", hex("0406 0a000002 0405 0a0000"), {}},
      {"attribute 6 likewise, then set again",
       hex("0606 0a000001 0603 00 0606 0a000002"),
       {std::nullopt, std::nullopt, {}, a}},
      {"address list replaced, a short one empty", hex("050a 0a000002 0a000001 0503 00"), {}},
      {"address list rounds down", hex("0508 0a000002 0000"), {std::nullopt, std::nullopt, {a}}},
      {"method of another length ignored",
       hex("0804 0100 0803 01"),
       {std::nullopt, std::nullopt, {}, std::nullopt, TarwanCipherMode::xor_}},
      {"unknown types skipped", hex("0903 00 ff02 0406 0a000002"), {std::nullopt, a}},
      {"an item of length 1 ends the walk",
       hex("0406 0a000002 0801 0606 0a000001"),
       {std::nullopt, a}},
      {"an item longer than the rest ends the walk",
       hex("0406 0a000002 0609 0a000001"),
       {std::nullopt, a}},
      {"a lone byte at the end", hex("0406 0a000002 06"), {std::nullopt, a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_openack_attributes(kSession, c.attributes);
    ASSERT_TRUE(r);
    OpenAck expect = c.expect;
    expect.session = kSession;
    EXPECT_EQ(*r, expect);
  }
  // The valid tunnel address before the bad method does not save the message.
  EXPECT_EQ(parse_openack_attributes(kSession, hex("0406 0a000002 0803 03 ")).error(),
            ParseError::OpenAckDataMethod);
}

TEST(TarwanMessages, ReadsRejectTextsFromTable) {
  // Some expected strings are split in two because a hex escape takes in every hex digit after it:
  // \xBD directly followed by B would be read as one escape. In the third row from the top of the
  // bare texts, 41 42 80, the walk reads length 0x42, runs past the end and finds no attribute,
  // and 0x80 then rules out the bare text.
  const std::vector<std::pair<base::Bytes, std::string>> cases = {
      {hex("1005 414243"), "ABC"},
      {hex("0303 00 1009 2020414220200a 1003 58"), "AB"},  // the first attribute 16, trimmed
      {text_bytes("  account disabled \0\0"sv), "account disabled"},
      {hex("41 42 80"), ""},  // not printable, no attribute 16
      {{}, ""},
      {hex("1006 41 c3 28 42"), "A\xEF\xBF\xBD(B"},  // invalid UTF-8 replaced
      {hex("100a e5af86e7a081 0000"), "密码"},       // trailing NULs removed
      // Control characters inside the text are replaced; tab stays.
      {hex("100c 41 0a 42 1b 43 09 44 c285 45"),
       "A\xEF\xBF\xBD"
       "B\xEF\xBF\xBD"
       "C\tD\xEF\xBF\xBD"
       "E"},
      {hex("41 00 42 00 00"),
       "A\xEF\xBF\xBD"
       "B"},  // a bare text with NULs
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(reject_text(body), text) << test::to_hex(body, " ");
}

}  // namespace
}  // namespace tarnix::core::tarwan
