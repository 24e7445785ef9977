// The codec's building blocks: integers, byte strings, list prefixes, extension
// blocks, and the debug texts of code points and decoding errors.

#include "tls/codec/wire_reader.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "tls/codec/lists.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

using K = InvalidMessage::Kind;

// The expected value holds either the announced body length in bytes or the exact error, so one
// table covers success and failure.
struct ListCase {
  std::string_view name;
  ListPrefix prefix;
  Bytes input;
  Decoded<std::size_t> expected;
};

// Rows with two possible faults pin down which check wins. Bytes {1, 0, 1} announce 0x10001 bytes
// with none following, yet the result is CertificatePayloadTooLarge and not MessageTooShort. An
// empty list is fine for key shares, but an error for cipher suites and a separate kind for
// signature schemes.
TEST(WireReader, ListPrefixRulesAndErrorOrder) {
  const std::vector<ListCase> cases = {
      {"empty non-empty u16 list",
       lists::kCipherSuites,
       {0, 0},
       fail(InvalidMessage::illegal_empty_list("CipherSuites"))},
      {"empty any u16 list", lists::kKeyShares, {0, 0}, 0},
      {"empty signature schemes", lists::kSignatureSchemes, {0, 0}, fail(K::NoSignatureSchemes)},
      {"count above what is left", lists::kKeyShares, {0, 5, 1, 2, 3, 4}, fail(K::MessageTooShort)},
      {"missing u16 prefix", lists::kKeyShares, {0}, fail(InvalidMessage::missing_data("u16"))},
      {"missing u8 prefix", lists::kProtocolVersions, {}, fail(InvalidMessage::missing_data("u8"))},
      {"empty before short",
       lists::kProtocolVersions,
       {0},
       fail(InvalidMessage::illegal_empty_list("ProtocolVersions"))},
      {"missing u24 prefix",
       lists::kCertificates,
       {1, 0},
       fail(InvalidMessage::missing_data("u24"))},
      {"bound checked before length",
       lists::kCertificates,
       {1, 0, 1},
       fail(K::CertificatePayloadTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.input);
    EXPECT_EQ(read_list_prefix(r, c.prefix), c.expected);
  }
}

// Exactly 0x10000 bytes must pass; the table above shows that 0x10001 fails.
TEST(WireReader, CertificateListBoundIsInclusive) {
  Bytes input = {0x01, 0x00, 0x00};
  // The body has to be present in full, after the 3 prefix bytes, or the read would end in
  // MessageTooShort and say nothing about the bound.
  input.resize(3 + 0x10000);
  WireReader r(input);
  EXPECT_EQ(read_list_prefix(r, lists::kCertificates), 0x10000u);
}

TEST(WireReader, ListElementCutOffFailsWithItsOwnText) {
  // The prefix of 3 matches the bytes present, so the list itself is accepted. The first suite
  // takes two bytes and the second finds only one, which is why the error names the element and
  // not the list.
  Bytes odd = {0, 3, 0x13, 0x01, 0x13};
  WireReader r(odd);
  auto suites = read_list<CipherSuite>(r, lists::kCipherSuites, read_cipher_suite);
  EXPECT_EQ(suites, fail(InvalidMessage::missing_data("CipherSuite")));

  Bytes ok = {0, 4, 0x13, 0x01, 0xab, 0xcd};
  WireReader r2(ok);
  auto read = read_list<CipherSuite>(r2, lists::kCipherSuites, read_cipher_suite);
  ASSERT_TRUE(read);
  // The unassigned code 0xabcd is kept as a value; an unknown suite must not make the whole list
  // fail.
  EXPECT_EQ(*read, (std::vector{CipherSuite::TLS13_AES_128_GCM_SHA256, CipherSuite{0xabcd}}));
}

TEST(WireReader, OpaqueStrings) {
  // One reader runs through all three calls, so each starts where the last stopped. The failed u16
  // read still consumes its two zero bytes, leaving 0, 3, 'a' as the u24 length: 0x000361, or 865
  // bytes, with nothing behind it.
  Bytes input = {2, 'h', 'i', 0, 0, 0, 3, 'a'};
  WireReader r(input);
  EXPECT_EQ(read_opaque_u8(r), (Bytes{'h', 'i'}));
  EXPECT_EQ(read_opaque_u16_nonempty(r), fail(K::IllegalEmptyValue));
  auto u24 = read_opaque_u24(r);
  EXPECT_EQ(u24, fail(K::MessageTooShort));

  Bytes view_input = {0, 0, 2, 7, 8};
  WireReader v(view_input);
  auto cert = read_opaque_u24(v);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(cert->is_borrowed());
  // Moving from the result leaves cert unfit for further use, so the later checks look only at the
  // owned copy.
  auto owned = std::move(*cert).into_owned();
  EXPECT_FALSE(owned.is_borrowed());
  EXPECT_EQ(owned, OpaqueBytes::owned({7, 8}));
}

TEST(WireReader, UnknownCodePointsRoundTripAndPrint) {
  Bytes input = {0x00, 0x16};
  WireReader r(input);
  auto group = read_named_group(r);
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, NamedGroup{0x0016});
  Bytes out;
  // Writing the code back must give the same two bytes, even for a group without a name.
  put_code(*group, out);
  EXPECT_EQ(out, input);

  EXPECT_EQ(debug_text(NamedGroup{0x1234}), "NamedGroup(0x1234)");
  EXPECT_EQ(debug_text(NamedGroup::X25519MLKEM768), "X25519MLKEM768");
  EXPECT_EQ(debug_text(ContentType{0x99}), "ContentType(0x99)");
  // Unknown codes print in hex without zero padding, so 7 gives 0x7.
  EXPECT_EQ(debug_text(HandshakeType{7}), "HandshakeType(0x7)");
  // SSL 2.0's version is {0, 2} on the wire.
  EXPECT_EQ(debug_text(ProtocolVersion{0x0002}), "SSLv2");
  EXPECT_EQ(debug_text(AlertDescription{200}), "AlertDescription(0xc8)");
  EXPECT_EQ(debug_text(AlertDescription::UnrecognisedName), "UnrecognisedName");
  EXPECT_EQ(debug_text(ExtensionType::EncryptedClientHelloOuterExtensions),
            "EncryptedClientHelloOuterExtensions");

  // One byte is half of a two-byte code, and the error carries the name of the code's type.
  WireReader short_reader(ByteSpan(input).first(1));
  EXPECT_EQ(read_signature_scheme(short_reader),
            fail(InvalidMessage::missing_data("SignatureScheme")));
}

TEST(WireReader, InvalidMessageDebugTexts) {
  // Text arguments print in quotes, a duplicate extension prints its code in decimal, and a key
  // exchange algorithm prints its bare name. Kinds without an argument convert straight to an
  // InvalidMessage.
  const std::vector<std::pair<InvalidMessage, std::string_view>> cases = {
      {InvalidMessage::missing_data("u24"), R"(MissingData("u24"))"},
      {InvalidMessage::trailing_data("Empty"), R"(TrailingData("Empty"))"},
      {InvalidMessage::illegal_empty_list("ProtocolVersions"),
       R"(IllegalEmptyList("ProtocolVersions"))"},
      {InvalidMessage::unexpected_message("HelloRetryRequest"),
       R"(UnexpectedMessage("HelloRetryRequest"))"},
      {InvalidMessage::duplicate_extension(ExtensionType::SupportedVersions),
       "DuplicateExtension(43)"},
      {InvalidMessage::unsupported_key_exchange_algorithm(KeyExchangeAlgorithm::ECDHE),
       "UnsupportedKeyExchangeAlgorithm(ECDHE)"},
      {K::CertificatePayloadTooLarge, "CertificatePayloadTooLarge"},
      {K::UnknownCertificateExtension, "UnknownCertificateExtension"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.debug(), text);
}

TEST(WireReader, ExtensionBlockSteps) {
  struct Case {
    std::string_view name;
    Bytes block;
    // An empty initialiser means success, as there is no value to return.
    Decoded<void> expected;
  };
  // The rows cut the block off at successively later points. In {0, 4, 0, 1, 0, 1} the block holds
  // type 1 and a body length of 1, but its 4 bytes are then used up.
  const std::vector<Case> cases = {
      {"empty block", {0, 0}, {}},
      {"missing block length", {0}, fail(InvalidMessage::missing_data("u16"))},
      {"block longer than input", {0, 9, 0}, fail(K::MessageTooShort)},
      {"type cut off", {0, 1, 0}, fail(InvalidMessage::missing_data("ExtensionType"))},
      {"body length cut off", {0, 3, 0, 1, 0}, fail(InvalidMessage::missing_data("u16"))},
      {"body longer than block", {0, 4, 0, 1, 0, 1}, fail(K::MessageTooShort)},
      {"unknown code twice",
       {0, 8, 0xaa, 0xaa, 0, 0, 0xaa, 0xaa, 0, 0},
       fail(InvalidMessage::duplicate_extension(0xaaaa))},
      {"acknowledgement with a body",
       {0, 5, 0, 23, 0, 1, 0},
       fail(InvalidMessage::trailing_data("Empty"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.block);
    // Fresh for each case, since codes noted in one block would otherwise count as duplicates in
    // the next.
    SeenExtensions seen;
    bool ems = false;
    auto result =
        read_extension_block(r, [&](ExtensionType type, WireReader& body) -> Decoded<void> {
          // Type 23 takes this path, where a one-byte body is rejected because an acknowledgement
          // must be empty.
          if (type == ExtensionType::ExtendedMasterSecret)
            return read_extension_ack(ems, type, body);
          // The second 0xaaaa fails here, and that error becomes the result of the whole block.
          // Unknown types are thus still checked for repeats.
          return seen.note(type);
        });
    EXPECT_EQ(result, c.expected);
  }
}

// Prefixes nest: each is reserved first and filled once its body is complete, so lengths need not
// be known in advance.
TEST(WireWriter, LengthPrefixesAreFilledAfterTheBody) {
  Bytes out;
  auto outer = begin_length_prefix(out, 2);
  auto inner = begin_length_prefix(out, 3);
  put_raw(Bytes{1, 2, 3}, out);
  // The inner prefix is closed before the 9 is written, so it counts 3 bytes. The outer one counts
  // the inner prefix too: 3 + 3 + 1 = 7.
  finish_length_prefix(out, inner);
  put_u8(9, out);
  finish_length_prefix(out, outer);
  EXPECT_EQ(out, (Bytes{0, 7, 0, 0, 3, 1, 2, 3, 9}));
}

}  // namespace
}  // namespace tarnix::tls
