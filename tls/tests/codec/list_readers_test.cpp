// The shared list readers, the small hello values, and the parts of a TLS 1.2
// ServerKeyExchange.

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/codec/server_messages.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

using K = InvalidMessage::Kind;

// Runs a reader over the whole input; success means the value was read and
// nothing was left over.
template <class Read>
std::function<Decoded<void>(const Bytes&)> whole(Read read) {
  // The readers return different types, so the value is dropped and only success or the error
  // remains; this lets one table hold them all. The reader function is captured by copy because
  // the returned closure outlives the call to whole.
  return [read](const Bytes& input) -> Decoded<void> {
    WireReader r(input);
    auto value = read(r);
    if (!value) return fail(value.error());
    // Bytes left over count as a failure, so an accepted input proves that the reader also
    // consumed its whole list. The label keeps this failure distinct from a reader's own trailing
    // data error.
    if (r.any_left()) return fail(InvalidMessage::trailing_data("test input"));
    return {};
  };
}

// Covers how each list treats an empty body, a body that ends inside an element, and an empty
// element. Only acceptance or the exact error is compared; the values read are checked in the next
// test.
TEST(ListReaders, PrefixRulesAndElementErrors) {
  struct Case {
    std::string_view name;
    std::function<Decoded<void>(const Bytes&)> read;
    Bytes input;
    Decoded<void> expected;
  };
  // Key shares and distinguished names may be empty lists, while the other empty lists here are
  // refused, signature schemes with an error kind of their own. An element may not reach past its
  // list: in {0, 2, 2, 'h', '2'} the list covers only the name's length byte and 'h', so the name
  // is too short even though the input still holds the '2'. With {0, 3, 0, 0x1d, 0} one group is
  // read and the single byte left cannot form another.
  const std::vector<Case> cases = {
      {"named groups", whole(read_named_groups), {0, 4, 0, 0x1d, 0, 0x16}, {}},
      {"named groups, odd count",
       whole(read_named_groups),
       {0, 3, 0, 0x1d, 0},
       fail(InvalidMessage::missing_data("NamedGroup"))},
      {"no named groups",
       whole(read_named_groups),
       {0, 0},
       fail(InvalidMessage::illegal_empty_list("NamedGroups"))},
      {"compressions", whole(read_compressions), {3, 0, 1, 7}, {}},
      {"no compressions",
       whole(read_compressions),
       {0},
       fail(InvalidMessage::illegal_empty_list("Compressions"))},
      {"extension types, 3 bytes",
       whole(read_extension_types),
       {3, 0, 10, 0},
       fail(InvalidMessage::missing_data("ExtensionType"))},
      {"no extension types",
       whole(read_extension_types),
       {0},
       fail(InvalidMessage::illegal_empty_list("ExtensionTypes"))},
      {"protocol names", whole(read_protocol_names), {0, 3, 2, 'h', '2'}, {}},
      {"empty protocol name", whole(read_protocol_names), {0, 1, 0}, fail(K::IllegalEmptyValue)},
      {"protocol name past the list",
       whole(read_protocol_names),
       {0, 2, 2, 'h', '2'},
       fail(K::MessageTooShort)},
      {"empty key share list", whole(read_key_shares), {0, 0}, {}},
      {"key share without key",
       whole(read_key_shares),
       {0, 4, 0, 0x1d, 0, 0},
       fail(K::IllegalEmptyValue)},
      {"key share group cut off",
       whole(read_key_shares),
       {0, 1, 0},
       fail(InvalidMessage::missing_data("NamedGroup"))},
      {"empty name list", whole(read_distinguished_names), {0, 0}, {}},
      {"empty name", whole(read_distinguished_names), {0, 2, 0, 0}, fail(K::IllegalEmptyValue)},
      {"binders", whole(read_psk_binders), {0, 2, 1, 9}, {}},
      {"no binders",
       whole(read_psk_binders),
       {0, 0},
       fail(InvalidMessage::illegal_empty_list("PskBinders"))},
      {"empty binder", whole(read_psk_binders), {0, 1, 0}, fail(K::IllegalEmptyValue)},
      {"identity", whole(read_psk_identities), {0, 7, 0, 1, 9, 0, 0, 0, 1}, {}},
      {"identity with a short age",
       whole(read_psk_identities),
       {0, 6, 0, 1, 9, 0, 0, 0},
       fail(InvalidMessage::missing_data("u32"))},
      {"no identities",
       whole(read_psk_identities),
       {0, 0},
       fail(InvalidMessage::illegal_empty_list("PskIdentities"))},
      {"no certificate types",
       whole(read_certificate_types),
       {0},
       fail(InvalidMessage::illegal_empty_list("CertificateTypes"))},
      {"no signature schemes", whole(read_signature_schemes), {0, 0}, fail(K::NoSignatureSchemes)},
      {"signature schemes, odd count",
       whole(read_signature_schemes),
       {0, 1, 4},
       fail(InvalidMessage::missing_data("SignatureScheme"))},
      {"compression algorithms, 3 bytes",
       whole(read_cert_compression_algorithms),
       {3, 0, 1, 0},
       fail(InvalidMessage::missing_data("CertificateCompressionAlgorithm"))},
      {"no compression algorithms",
       whole(read_cert_compression_algorithms),
       {0},
       fail(InvalidMessage::illegal_empty_list("CertificateCompressionAlgorithms"))},
      {"no cipher suites",
       whole(read_cipher_suites),
       {0, 0},
       fail(InvalidMessage::illegal_empty_list("CipherSuites"))},
      {"cipher suites, odd count",
       whole(read_cipher_suites),
       {0, 3, 0x13, 1, 0},
       fail(InvalidMessage::missing_data("CipherSuite"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

// Codes without a name must survive reading with their number and their position, next to named
// ones. Refusing or dropping them would lose what the peer offered.
TEST(ListReaders, UnknownValuesAreKept) {
  Bytes types = {2, 1, 0};
  WireReader r(types);
  EXPECT_EQ(read_certificate_types(r), (std::vector{CertificateType{1}, CertificateType::X509}));

  Bytes compressions = {2, 64, 0x99};
  WireReader c(compressions);
  EXPECT_EQ(read_compressions(c), (std::vector{Compression::LSZ, Compression{0x99}}));

  // The list length 15 is 2 + 2 + 4 for the first identity and 2 + 1 + 4 for the second. The
  // second age has all bits set, which shows that the full 32-bit range is kept.
  Bytes identities = {0, 15, 0, 2, 'i', 'd', 0, 0, 0, 5, 0, 1, 'j', 0xff, 0xff, 0xff, 0xff};
  WireReader p(identities);
  EXPECT_EQ(read_psk_identities(p),
            (std::vector<PskIdentityItem>{{{'i', 'd'}, 5}, {{'j'}, 0xffffffff}}));

  // Two shares of 2 + 2 + 1 bytes each give the length 10. The order is part of the comparison.
  Bytes shares = {0, 10, 0, 0x1d, 0, 1, 7, 0x11, 0xec, 0, 1, 8};
  WireReader s(shares);
  EXPECT_EQ(read_key_shares(s), (std::vector<KeyShareItem>{{NamedGroup::X25519, {7}},
                                                           {NamedGroup::X25519MLKEM768, {8}}}));
}

// Checks the limits of the session id, the fixed size of the random and the layout of a key share,
// writing back what was read where there is a value.
TEST(HelloValues, SessionIdRandomAndKeyShare) {
  struct Case {
    std::string_view name;
    Bytes input;
    Decoded<SessionId> expected;
  };
  Bytes full = {32};
  // The new size includes the length byte already in the vector, so 33 means 32 bytes of id, the
  // largest that is accepted.
  full.resize(33, 0x42);
  Bytes too_long = {33};
  // Here 33 bytes of id follow a matching length byte. The input is complete, so the refusal can
  // only come from the 32-byte limit.
  too_long.resize(34, 0x42);
  const std::vector<Case> cases = {
      {"empty", {0}, SessionId{}},
      {"32 bytes", full, SessionId::from(Bytes(32, 0x42))},
      {"33 bytes", too_long, fail(InvalidMessage::trailing_data("SessionID"))},
      {"cut off", {3, 1, 2}, fail(InvalidMessage::missing_data("SessionID"))},
      {"no length", {}, fail(InvalidMessage::missing_data("u8"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.input);
    auto id = read_session_id(r);
    EXPECT_EQ(id, c.expected);
    // Only an accepted id can be written back; in the failing cases there is no value to
    // dereference.
    if (id) {
      Bytes out;
      encode_session_id(*id, out);
      EXPECT_EQ(out, c.input);
    }
  }

  // One byte short of the required 32, and then completed below by a last byte that differs from
  // the others, so that back() proves the final byte was read.
  Bytes random(31, 1);
  WireReader short_random(random);
  EXPECT_EQ(read_random(short_random), fail(InvalidMessage::missing_data("Random")));
  random.push_back(2);
  // A new reader is needed because push_back may have moved the vector's storage.
  WireReader r(random);
  auto read = read_random(r);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->back(), 2);
  EXPECT_FALSE(r.any_left());

  KeyShareItem item{NamedGroup{0x0016}, {1, 2, 3}};
  Bytes encoded;
  encode_key_share_item(item, encoded);
  EXPECT_EQ(encoded, (Bytes{0, 0x16, 0, 3, 1, 2, 3}));
  WireReader k(encoded);
  EXPECT_EQ(read_key_share_item(k), item);
}

// Reads the two parameter forms of a ServerKeyExchange. These loops do not check for leftover
// bytes, since in a real message the signature follows the parameters.
TEST(ServerKxParams, EcdhAndDh) {
  struct EcdhCase {
    std::string_view name;
    Bytes input;
    Decoded<ServerEcdhParams> expected;
  };
  // Only curve type 3, a named curve, is accepted; type 1 is refused. The first row reads as type
  // 3, group 0x0017, length 2 and the point 4, 9. A missing point is an error, and so is one
  // shorter than its length says.
  const std::vector<EcdhCase> ecdh = {
      {"named curve",
       {3, 0, 0x17, 2, 4, 9},
       ServerEcdhParams{ECCurveType::NamedCurve, NamedGroup::secp256r1, {4, 9}}},
      {"explicit prime", {1, 0, 0x17, 1, 4}, fail(K::UnsupportedCurveType)},
      {"no curve type", {}, fail(InvalidMessage::missing_data("ECCurveType"))},
      {"group cut off", {3, 0}, fail(InvalidMessage::missing_data("NamedGroup"))},
      {"empty point", {3, 0, 0x1d, 0}, fail(K::IllegalEmptyValue)},
      {"point cut off", {3, 0, 0x1d, 2, 4}, fail(K::MessageTooShort)},
  };
  for (const auto& c : ecdh) {
    SCOPED_TRACE(c.name);
    WireReader r(c.input);
    EXPECT_EQ(read_server_ecdh_params(r), c.expected);
  }

  // The signature that follows is left to the caller.
  Bytes with_signature = {3, 0, 0x1d, 1, 7, 0x08, 0x04, 0, 1, 0xee};
  WireReader r(with_signature);
  // The order of the two reads matters: this one must stop right after the point, at 0x08, for the
  // next to find the scheme 0x0804 and its one-byte signature.
  ASSERT_TRUE(read_server_ecdh_params(r));
  EXPECT_EQ(read_digitally_signed(r), (DigitallySigned{SignatureScheme::RSA_PSS_SHA256, {0xee}}));
  EXPECT_FALSE(r.any_left());

  struct DhCase {
    std::string_view name;
    Bytes input;
    Decoded<ServerDhParams> expected;
  };
  // Three values, each with a two-byte length, and none may be empty. In the last row p and g are
  // complete, so the error names the length that should come next.
  const std::vector<DhCase> dh = {
      {"p, g and Ys", {0, 2, 0xff, 0xfb, 0, 1, 2, 0, 1, 5}, ServerDhParams{{0xff, 0xfb}, {2}, {5}}},
      {"empty g", {0, 1, 7, 0, 0, 0, 1, 5}, fail(K::IllegalEmptyValue)},
      {"no Ys", {0, 1, 7, 0, 1, 2}, fail(InvalidMessage::missing_data("u16"))},
  };
  for (const auto& c : dh) {
    SCOPED_TRACE(c.name);
    WireReader r(c.input);
    EXPECT_EQ(read_server_dh_params(r), c.expected);
  }
}

// The length decides: zero is a valid signature of no bytes, while a length of 2 with one byte
// left is too short. A single byte cannot hold the scheme, and that gives the missing data error.
TEST(DigitallySigned, EmptySignatureIsAcceptedShortOneIsNot) {
  Bytes empty = {0x04, 0x03, 0, 0};
  WireReader r(empty);
  EXPECT_EQ(read_digitally_signed(r),
            (DigitallySigned{SignatureScheme::ECDSA_NISTP256_SHA256, {}}));
  Bytes cut = {0x04, 0x03, 0, 2, 1};
  WireReader c(cut);
  EXPECT_EQ(read_digitally_signed(c), fail(K::MessageTooShort));
  Bytes no_scheme = {0x04};
  WireReader n(no_scheme);
  EXPECT_EQ(read_digitally_signed(n), fail(InvalidMessage::missing_data("SignatureScheme")));
}

}  // namespace
}  // namespace tarnix::tls
