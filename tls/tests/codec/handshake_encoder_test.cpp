// Handshake messages as bytes: the header and body of every payload kind, the
// ClientHello body in its wire and compressed inner forms, the
// HelloRetryRequest in received order and as the ECH confirmation hashes it,
// and the server extension blocks.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "tls/codec/client_extensions.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/message.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using E = ExtensionType;
using HT = HandshakeType;

// Encodes into an empty buffer, so the result is exactly one message: a type byte, a three-byte
// body length and the body. Tests that look only at the body therefore start at offset 4. The mode
// is taken by value and moved on, and the default gives the bytes as sent on the wire.
Bytes encoded(const HandshakeMessagePayload& payload, EncodingMode mode = EncodingMode::wire()) {
  Bytes out;
  encode_handshake_message(payload, out, std::move(mode));
  return out;
}

// Ticket payloads hold their bytes through a shared pointer to const, so the bytes move into a
// fresh allocation here. A null pointer is a different input, and the table below has its own row
// for it.
SharedTicket ticket(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Each row gives a payload, the type handshake_type_of must answer and the full bytes. The
// expected bytes are written out by hand, so a mistake shared by the encoder and the reader cannot
// cancel itself out as it could in a round trip.
TEST(HandshakeEncoder, EveryKindWithItsTypeAndBody) {
  struct Case {
    std::string_view name;
    HandshakeMessagePayload payload;
    HandshakeType type;  // as handshake_type_of answers
    Bytes expected;
  };
  // The two randoms differ so that bytes taken from the wrong hello would show up in the
  // comparison.
  Random r1;
  r1.fill(0x11);
  Random r2;
  r2.fill(0x22);

  // No extension is set, so the body has no extension block at all, not even a zero length. Its
  // length 0x29 is 41: 2 for the version, 32 for the random, 1 for the empty session id, 2 + 2 for
  // the suites and 1 + 1 for the compressions.
  ClientHelloPayload client_hello;
  client_hello.random = r1;
  client_hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
  client_hello.compression_methods = {Compression::Null};

  // The one-byte session id and the single extension make the body 47 bytes, 0x2f: 2 + 32 + 2 + 2
  // + 1, then 2 for the block length and 6 for supported_versions, whose server form is one bare
  // version without a list prefix.
  ServerHelloPayload server_hello;
  server_hello.random = r2;
  server_hello.session_id = SessionId::from(hex("aa"));
  server_hello.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  server_hello.extensions->supported_versions = ProtocolVersion::TLSv1_3;

  // On the wire this is a ServerHello, so the type byte is 02 and the fixed random
  // kHelloRetryRequestRandom is what marks it. The record has no random of its own to set. Its
  // key_share is only a group, which gives the two-byte body 001d.
  HelloRetryRequest hrr;
  hrr.cipher_suite = CipherSuite::TLS13_AES_256_GCM_SHA384;
  hrr.extensions.key_share = NamedGroup::X25519;

  // The missing OCSP answer still costs two bytes, because the entry ends in an empty extension
  // block. The body is 10 bytes: 1 for the empty context, 3 for the list length and 3 + 1 + 2 for
  // the entry.
  Tls13CertificatePayload tls13_certificate;
  tls13_certificate.entries.push_back({OpaqueBytes::owned(hex("01")), std::nullopt});

  // The fields are filled in another order than the one expected in the bytes: the encoder writes
  // 000d, 002f, 001b whatever the order of assignment. The block is 8 + 9 + 7 = 24 bytes, 0x18.
  CertificateRequestExtensions request_extensions;
  request_extensions.signature_algorithms = std::vector{SignatureScheme::ED25519};
  request_extensions.compress_certificate = std::vector{CertificateCompressionAlgorithm::Zlib};
  request_extensions.certificate_authorities = std::vector<Bytes>{hex("30")};

  // For a server, server_name is only a flag and becomes an extension with an empty body. The
  // protocol is one bare name, and the encoder adds both the list length 0003 and the name length
  // 02.
  ServerExtensions encrypted_extensions;
  encrypted_extensions.application_layer_protocol_negotiation = hex("6832");
  encrypted_extensions.server_name = true;

  // Lengths nest, so a changed body must be corrected at each level. In the TLS 1.2 Certificate
  // the entries take 3 + 2 and 3 + 0 bytes, the list length is 8 and the body length 11, 0x0b.
  // Some rows pin edge cases: an empty certificate keeps its zero length, a null ticket is written
  // as 0000, an empty signature as 0000, and the unnamed key update value 7 goes out unchanged.
  const std::vector<Case> cases = {
      {"HelloRequest", HelloRequestPayload{}, HT::HelloRequest, hex("00 000000")},
      {"ClientHello", client_hello, HT::ClientHello,
       cat({hex("01 000029 0303"), to_vec(r1), hex("00 0002 1301 01 00")})},
      {"ServerHello", server_hello, HT::ServerHello,
       cat({hex("02 00002f 0303"), to_vec(r2), hex("01aa 1301 00 0006 002b 0002 0304")})},
      {"HelloRetryRequest as a ServerHello", hrr, HT::HelloRetryRequest,
       cat({hex("02 00002e 0303"), to_vec(kHelloRetryRequestRandom),
            hex("00 1302 00 0006 0033 0002 001d")})},
      {"unknown of type HelloRetryRequest",
       UnknownHandshakePayload{HT::HelloRetryRequest, OpaqueBytes::owned(hex("0102"))},
       HT::HelloRetryRequest, hex("02 000002 0102")},
      {"unknown", UnknownHandshakePayload{HT::HelloVerifyRequest, OpaqueBytes::owned(hex("09"))},
       HT::HelloVerifyRequest, hex("03 000001 09")},
      {"Certificate TLS 1.2",
       Tls12CertificateChain{{OpaqueBytes::owned(hex("0102")), OpaqueBytes::owned({})}},
       HT::Certificate, hex("0b 00000b 000008 000002 0102 000000")},
      {"Certificate TLS 1.3", tls13_certificate, HT::Certificate,
       hex("0b 00000a 00 000006 000001 01 0000")},
      {"CompressedCertificate",
       CompressedCertificateBody{CertificateCompressionAlgorithm::Brotli, 0x010203,
                                 OpaqueBytes::owned(hex("0708"))},
       HT::CompressedCertificate, hex("19 00000a 0002 010203 000002 0708")},
      {"ServerKeyExchange raw", ServerKeyExchangePayload{OpaqueBytes::owned(hex("010203"))},
       HT::ServerKeyExchange, hex("0c 000003 010203")},
      {"ServerKeyExchange ECDHE",
       ServerKeyExchangePayload{ServerKeyExchangeParams{
           ServerEcdhParams{ECCurveType::NamedCurve, NamedGroup::X25519, hex("0405")},
           DigitallySigned{SignatureScheme::ED25519, hex("06")}}},
       HT::ServerKeyExchange, hex("0c 00000b 03 001d 02 0405 0807 0001 06")},
      {"ServerKeyExchange DHE",
       ServerKeyExchangePayload{
           ServerKeyExchangeParams{ServerDhParams{hex("01"), hex("02"), hex("0304")},
                                   DigitallySigned{SignatureScheme::RSA_PSS_SHA256, {}}}},
       HT::ServerKeyExchange, hex("0c 00000e 0001 01 0001 02 0002 0304 0804 0000")},
      {"CertificateRequest TLS 1.2",
       Tls12CertificateRequestPayload{{ClientCertificateType::ECDSASign, ClientCertificateType{7}},
                                      {SignatureScheme::ECDSA_NISTP256_SHA256},
                                      {hex("30")}},
       HT::CertificateRequest, hex("0d 00000c 02 40 07 0002 0403 0003 0001 30")},
      {"CertificateRequest TLS 1.3", Tls13CertificateRequestPayload{hex("cc"), request_extensions},
       HT::CertificateRequest,
       hex("0d 00001c 01 cc 0018 000d 0004 0002 0807 002f 0005 0003 0001 30 001b 0003 02 0001")},
      {"CertificateVerify",
       CertificateVerifyPayload{DigitallySigned{SignatureScheme::ED25519, hex("0102")}},
       HT::CertificateVerify, hex("0f 000006 0807 0002 0102")},
      {"ServerHelloDone", ServerHelloDonePayload{}, HT::ServerHelloDone, hex("0e 000000")},
      {"EndOfEarlyData", EndOfEarlyDataPayload{}, HT::EndOfEarlyData, hex("05 000000")},
      {"ClientKeyExchange", ClientKeyExchangePayload{OpaqueBytes::owned(hex("01aa"))},
       HT::ClientKeyExchange, hex("10 000002 01aa")},
      {"NewSessionTicket TLS 1.2", Tls12NewSessionTicketPayload{0x01020304, ticket(hex("05"))},
       HT::NewSessionTicket, hex("04 000007 01020304 0001 05")},
      {"NewSessionTicket TLS 1.2 without ticket bytes", Tls12NewSessionTicketPayload{7, nullptr},
       HT::NewSessionTicket, hex("04 000006 00000007 0000")},
      {"NewSessionTicket TLS 1.3 with early data",
       Tls13NewSessionTicketPayload{1, 2, hex("00"), ticket(hex("0909")),
                                    NewSessionTicketExtensions{0x4000}},
       HT::NewSessionTicket,
       hex("04 000018 00000001 00000002 01 00 0002 0909 0008 002a 0004 00004000")},
      {"NewSessionTicket TLS 1.3 without extensions",
       Tls13NewSessionTicketPayload{0, 0, {}, ticket(hex("01")), {}}, HT::NewSessionTicket,
       hex("04 00000e 00000000 00000000 00 0001 01 0000")},
      {"EncryptedExtensions", EncryptedExtensionsPayload{encrypted_extensions},
       HT::EncryptedExtensions, hex("08 00000f 000d 0000 0000 0010 0005 0003 02 6832")},
      {"KeyUpdate", KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}, HT::KeyUpdate,
       hex("18 000001 01")},
      {"KeyUpdate unnamed", KeyUpdatePayload{KeyUpdateRequest{7}}, HT::KeyUpdate,
       hex("18 000001 07")},
      {"Finished", FinishedPayload{OpaqueBytes::owned(hex("010203"))}, HT::Finished,
       hex("14 000003 010203")},
      {"CertificateStatus", CertificateStatusPayload{OpaqueBytes::owned(hex("0102"))},
       HT::CertificateStatus, hex("16 000006 01 000002 0102")},
      {"MessageHash", MessageHashPayload{OpaqueBytes::owned(hex("ab"))}, HT::MessageHash,
       hex("fe 000001 ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type needs a check of its own because the bytes cannot show it: a HelloRetryRequest
    // answers HT::HelloRetryRequest but is written with type byte 02, like a ServerHello.
    EXPECT_EQ(handshake_type_of(c.payload), c.type);
    EXPECT_EQ(encoded(c.payload), c.expected);
  }
}

// Base record for the tests below. It sets eight extensions and leaves fixed_tail and
// ech_outer_extensions empty, so a test can add those itself. The size checks further down depend
// on that count, so they must change when an extension is added here.
ClientHelloPayload hello_with_extensions() {
  ClientHelloPayload hello;
  hello.random.fill(0x33);
  // A full 32-byte id makes its removal in the compressed inner form visible as a difference of
  // exactly 32 bytes.
  hello.session_id = SessionId::from(Bytes(32, 0x44));
  // The second suite is a code without a name, which the encoder has to write as it stands.
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256, CipherSuite{0x0a0a}};
  hello.compression_methods = {Compression::Null};
  auto& e = hello.extensions;
  e.server_name = ServerNameValue{ServerNameValue::Kind::DnsName, "example.com"};
  e.supported_groups = std::vector{NamedGroup::X25519};
  e.signature_algorithms = std::vector{SignatureScheme::ED25519};
  e.application_layer_protocol_negotiation = std::vector<Bytes>{Bytes{'h', '2'}};
  e.supported_versions = OfferedVersions{false, true};
  e.psk_key_exchange_modes = OfferedPskModes{false, true};
  e.key_share = std::vector{KeyShareItem{NamedGroup::X25519, Bytes(32, 0x55)}};
  e.encrypted_client_hello = EchInnerMarker{};
  // The seed steers the order in which extensions are written. Two encodings of the same record
  // share it, and that is what lets the tests compare their orders.
  e.shuffle_seed = 0x1234;
  return hello;
}

// Where the extension block starts in a ClientHello body.
std::size_t extensions_offset(const ClientHelloPayload& hello, std::size_t session_id_size) {
  // Sums the fields before the block: version, random, session id with its length byte, suites
  // with a two-byte length, compressions with a one-byte length. The id size is a parameter
  // because the compressed inner form writes no id even when the record has one. For
  // hello_with_extensions the result is 75 with an id of 32 bytes and 43 with none. The offset
  // points at the block's own length prefix.
  return 2 + 32 + 1 + session_id_size + 2 + 2 * hello.cipher_suites.size() + 1 +
         hello.compression_methods.size();
}

// Tells a missing block from an empty one. With no extensions and no fixed tail the body stops
// after the compressions at 38 bytes. Once fixed_tail names a type, even one that is not set, a
// zero block length follows.
TEST(ClientHelloEncoder, BodyEndsAfterCompressionsWithoutExtensions) {
  ClientHelloPayload hello;
  hello.random.fill(0x01);
  Bytes out;
  encode_client_hello(hello, out);
  // The encoder writes empty lists; only a reader insists on content.
  EXPECT_EQ(out, cat({hex("0303"), Bytes(32, 0x01), hex("00 0000 00")}));

  // A fixed tail of absent types gives an empty block.
  hello.extensions.fixed_tail = {E::Cookie};
  // The expected bytes describe one body alone, so the result of the first call has to go.
  out.clear();
  encode_client_hello(hello, out);
  EXPECT_EQ(out, cat({hex("0303"), Bytes(32, 0x01), hex("00 0000 00 0000")}));
}

// A body of 512 bytes is 0x000200, so the length's middle byte is the one that counts. An encoder
// that filled in only the low byte would write zero here.
TEST(ClientHelloEncoder, HeaderOfA512ByteBody) {
  ClientHelloPayload hello;
  hello.cipher_suites = {CipherSuite::TLS13_AES_128_GCM_SHA256};
  hello.compression_methods = {Compression::Null};
  // 41 bytes before the block, 2 + 4 + 2 for the block, the cookie's headers
  // and its own prefix.
  hello.extensions.cookie = Bytes(512 - 41 - 8, 0xcc);
  // The cookie holds 463 bytes. With its prefix the extension body is 465, with type and length
  // 469, and with the block length 471, which added to the 41 bytes before it gives 512.
  auto out = encoded(hello);
  // The size is asserted, not just expected, because the next line slices the first four bytes.
  // The total is the 512-byte body plus the header.
  ASSERT_EQ(out.size(), 516u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), hex("01 000200"));
}

// Encodes one hello in both forms and compares them piece by piece: the bytes before the block,
// the extension order, and the bytes that close the inner block.
TEST(ClientHelloEncoder, CompressedInnerMovesTheListedExtensionsIntoOuterExtensions) {
  auto hello = hello_with_extensions();
  // The order matters: it is neither the order in which the fields were set nor ascending by code,
  // so the last check proves that the given order is the one written.
  const std::vector<ExtensionType> compressed = {E::KeyShare, E::EllipticCurves,
                                                 E::SupportedVersions};
  // As Encrypted Client Hello builds the inner hello: the compressed types
  // form its fixed tail, so both encodings share the order of the rest.
  hello.extensions.fixed_tail = compressed;
  // In the wire form this value is written as an ordinary extension, which is why the wire block
  // has one more type than the base hello. In the compressed form the list of compressed types
  // takes its place, so Cookie must not show up there.
  hello.extensions.ech_outer_extensions = std::vector{E::Cookie};  // replaced
  // Kept to prove that leaving out the session id and replacing the outer list happen in the
  // output only, not in the caller's record.
  const auto before = hello;

  Bytes wire, inner;
  encode_client_hello(hello, wire);
  encode_client_hello(hello, inner, EncodingMode::compressed_inner(compressed));
  EXPECT_EQ(hello, before);

  // The session id is left out whatever the record holds.
  const auto wire_at = extensions_offset(hello, 32);
  // The inner form gets offset 43 where the wire form has 75. Passing the record's real id size
  // here would start reading 32 bytes too late.
  const auto inner_at = extensions_offset(hello, 0);
  // Offset 34 is the session id's length byte, just after the 2-byte version and the 32-byte
  // random. It stays in the inner form with the value zero.
  EXPECT_EQ(wire[34], 32);
  EXPECT_EQ(inner[34], 0);
  EXPECT_EQ(Bytes(inner.begin(), inner.begin() + 34), Bytes(wire.begin(), wire.begin() + 34));
  // From the suites up to the block both forms agree. The wire side skips 32 more bytes for the
  // id, and the eight bytes compared are the suites with their length, 2 + 4, and the compressions
  // with theirs, 1 + 1.
  EXPECT_EQ(Bytes(inner.begin() + 35, inner.begin() + inner_at),
            Bytes(wire.begin() + 35 + 32, wire.begin() + wire_at));

  // Both spans start at the block's two-byte length, which written_types expects to find first.
  auto wire_types = written_types(ByteSpan(wire).subspan(wire_at));
  auto inner_types = written_types(ByteSpan(inner).subspan(inner_at));
  // These four are outside the fixed tail, so their order comes from the seed. The test checks
  // them as a set and does not tie itself to one particular shuffle.
  const std::vector<ExtensionType> shuffled = {E::ServerName, E::SignatureAlgorithms,
                                               E::ALProtocolNegotiation, E::PSKKeyExchangeModes};
  // Nine is the base hello's eight extensions plus the outer list. The inner form loses the three
  // compressed types and has six. Both are asserted because the iterator arithmetic below relies
  // on them.
  ASSERT_EQ(wire_types.size(), 9u);
  ASSERT_EQ(inner_types.size(), 6u);
  // The outer extensions stand where the compressed ones stood.
  EXPECT_EQ(std::vector(wire_types.begin() + 4, wire_types.end()),
            (std::vector{E::KeyShare, E::EllipticCurves, E::SupportedVersions,
                         E::EncryptedClientHelloOuterExtensions, E::EncryptedClientHello}));
  // The shuffled part must have the same order in both forms. This holds because the seed is the
  // same and the compressed types sit in the fixed tail; otherwise, dropping them could change how
  // the rest is ordered.
  EXPECT_EQ(std::vector(wire_types.begin(), wire_types.begin() + 4),
            std::vector(inner_types.begin(), inner_types.begin() + 4));
  EXPECT_TRUE(std::ranges::is_permutation(std::vector(inner_types.begin(), inner_types.begin() + 4),
                                          shuffled));
  EXPECT_EQ(std::vector(inner_types.begin() + 4, inner_types.end()),
            (std::vector{E::EncryptedClientHelloOuterExtensions, E::EncryptedClientHello}));
  // ech_outer_extensions lists the compressed types, in the given order, then
  // encrypted_client_hello (inner) closes the block.
  EXPECT_EQ(Bytes(inner.end() - 16, inner.end()), hex("fd00 0007 06 0033 000a 002b  fe0d 0001 01"));
}

// With nothing to compress, no ech_outer_extensions is written either. The only change is the
// missing session id, so the forms differ by 32 bytes and are equal from the suites on.
TEST(ClientHelloEncoder, CompressedInnerWithEmptyListOnlyDropsTheSessionId) {
  auto hello = hello_with_extensions();
  Bytes wire, inner;
  encode_client_hello(hello, wire);
  encode_client_hello(hello, inner, EncodingMode::compressed_inner({}));
  ASSERT_EQ(wire.size(), inner.size() + 32);
  EXPECT_EQ(inner[34], 0);
  // The suites start at 35 in the inner form, after the id's length byte, and at 35 + 32 = 67 in
  // the wire form.
  EXPECT_EQ(Bytes(inner.begin() + 35, inner.end()), Bytes(wire.begin() + 67, wire.end()));
}

// A full handshake message ignores the compressed mode for a ClientHello. Code that needs the
// compressed inner form has to call encode_client_hello itself, which also leaves out the four
// header bytes.
TEST(ClientHelloEncoder, HandshakeMessageAlwaysWritesTheWireForm) {
  auto hello = hello_with_extensions();
  Bytes body;
  encode_client_hello(hello, body);
  auto message = encoded(hello, EncodingMode::compressed_inner({E::KeyShare}));
  EXPECT_EQ(Bytes(message.begin() + 4, message.end()), body);
}

// The extension block of an encoded HelloRetryRequest message.
ByteSpan hrr_extensions(const Bytes& message) {
  // The session id's length byte lies at 4 + 34 = 38, after the header, version and random. After
  // the id come 2 bytes of suite and 1 of compression, so a two-byte id puts the block at 44 and
  // an empty one at 42. The span points into the message and is valid only as long as the message
  // is.
  return ByteSpan(message).subspan(4 + 2 + 32 + 1 + message[4 + 34] + 2 + 1);
}

// A received order is followed as it stands. When it is empty, the order is key_share, cookie,
// supported_versions, encrypted_client_hello.
TEST(HelloRetryRequestEncoder, ReceivedOrderOrTheDefaultOne) {
  HelloRetryRequest hrr;
  hrr.session_id = SessionId::from(hex("0102"));
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.key_share = NamedGroup::secp256r1;
  hrr.extensions.cookie = hex("c0");
  hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  // This differs from the default order, so the check fails if the encoder ignores it.
  hrr.extensions.received_order = {E::Cookie, E::KeyShare, E::SupportedVersions};
  EXPECT_EQ(written_types(hrr_extensions(encoded(hrr))),
            (std::vector{E::Cookie, E::KeyShare, E::SupportedVersions}));

  hrr.extensions.received_order.clear();
  hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(Bytes(8, 0x77));
  // Held in a variable because the begin and end taken below must belong to the same buffer; two
  // separate calls to encoded would give iterators into different ones. The block is 6 + 7 + 6 +
  // 12 = 31 bytes, 0x1f.
  auto message = encoded(hrr);
  EXPECT_EQ(
      Bytes(hrr_extensions(message).begin(), hrr_extensions(message).end()),
      hex("001f 0033 0002 0017  002c 0003 0001 c0  002b 0002 0304  fe0d 0008 7777777777777777"));
}

// The confirmation form must equal the wire form except for the payload of encrypted_client_hello.
// The hello is tried first without that extension, where both modes agree fully, and then with it.
TEST(HelloRetryRequestEncoder, ConfirmationModeZeroesOnlyTheEchPayload) {
  HelloRetryRequest hrr;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  hrr.extensions.key_share = NamedGroup::X25519;
  hrr.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  hrr.extensions.received_order = {E::SupportedVersions, E::KeyShare};
  EXPECT_EQ(encoded(hrr, EncodingMode::hrr_confirmation()), encoded(hrr));

  // A payload of the wrong length is the handshake's to refuse; the
  // confirmation form is eight zero bytes all the same.
  for (auto payload : {Bytes(8, 0x5a), Bytes(3, 0x5a)}) {
    SCOPED_TRACE(payload.size());
    hrr.extensions.encrypted_client_hello = OpaqueBytes::owned(payload);
    // The extension stands between the other two, so the check also shows that zeroing leaves it
    // in its place.
    hrr.extensions.received_order = {E::SupportedVersions, E::EncryptedClientHello, E::KeyShare};
    auto wire = encoded(hrr);
    auto confirmation = encoded(hrr, EncodingMode::hrr_confirmation());
    EXPECT_EQ(Bytes(hrr_extensions(confirmation).begin(), hrr_extensions(confirmation).end()),
              hex("0018 002b 0002 0304  fe0d 0008 0000000000000000  0033 0002 001d"));
    // Compares the version, the random, the session id length and the first suite byte. The four
    // header bytes are skipped since the body lengths can differ: a three-byte payload makes the
    // wire body five bytes shorter than the confirmation.
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 40),
              Bytes(confirmation.begin() + 4, confirmation.begin() + 40));
    // The zeros belong to the output alone; the record must keep the received payload, here also
    // after the confirmation encoding.
    EXPECT_EQ(hrr.extensions.encrypted_client_hello, OpaqueBytes::owned(payload));
  }
}

// Sets one value for each extension that has a field, in an order unlike the expected one, so the
// result can only come from the encoder's own fixed order.
TEST(ServerExtensionsEncoder, FixedOrderAndBodies) {
  ServerExtensions all;
  all.server_name = true;
  all.status_request = true;
  all.ec_point_formats = ServerEcPointFormats{true};
  all.application_layer_protocol_negotiation = hex("6832");
  all.client_certificate_type = CertificateType::RawPublicKey;
  all.server_certificate_type = CertificateType::X509;
  all.extended_master_secret = true;
  all.session_ticket = true;
  // The value is the index of the chosen identity and is written as two bytes. Index 0 is just as
  // valid, so presence has to be told apart from the value.
  all.pre_shared_key = 1;
  all.early_data = true;
  all.supported_versions = ProtocolVersion::TLSv1_3;
  all.key_share = KeyShareItem{NamedGroup::X25519, hex("abcd")};
  all.quic_transport_parameters = OpaqueBytes::owned(hex("01"));
  all.ticket_request = 3;
  // Empty is not the same as unset: the extension is written, with a body holding only its zero
  // length byte.
  all.renegotiation_info = Bytes{};
  all.quic_transport_parameters_draft = OpaqueBytes::owned(hex("02"));
  all.encrypted_client_hello = EchConfigList{UnknownEchConfig{EchVersion{0xfe0e}, hex("09")}};
  // These codes must leave no trace in the output. The block length 0x62, 98 bytes, is the sum of
  // the seventeen extensions listed and has no room for them.
  all.unrecognised_codes = {13, 0x1234};

  Bytes out;
  encode_server_extensions(all, out);
  EXPECT_EQ(out, hex("0062"
                     "000b 0002 01 00"
                     "0000 0000"
                     "0023 0000"
                     "ff01 0001 00"
                     "0010 0005 0003 02 6832"
                     "0033 0006 001d 0002 abcd"
                     "0029 0002 0001"
                     "0013 0001 02"
                     "0014 0001 00"
                     "0017 0000"
                     "0005 0000"
                     "002b 0002 0304"
                     "0039 0001 01"
                     "ffa5 0001 02"
                     "002a 0000"
                     "003a 0001 03"
                     "fe0d 0007 0005 fe0e 0001 09"));

  out.clear();
  ServerExtensions without_uncompressed;
  // Without the uncompressed format the extension is still written, with an empty list: a body of
  // one zero byte and a block of five bytes.
  without_uncompressed.ec_point_formats = ServerEcPointFormats{false};
  encode_server_extensions(without_uncompressed, out);
  EXPECT_EQ(out, hex("0005 000b 0001 00"));

  // Extensions received without a field are not written back.
  out.clear();
  // With nothing to write, the block is still its two length bytes. That differs from a
  // ClientHello without extensions, which leaves the block out.
  ServerExtensions only_unrecognised;
  only_unrecognised.unrecognised_codes = {13};
  encode_server_extensions(only_unrecognised, out);
  EXPECT_EQ(out, hex("0000"));
}

// The function has to judge by the fields that are set, not by the codes that were received. Each
// case is asked about both lists, so a hit on one must not bring a hit on the other.
TEST(ServerExtensionsEncoder, ContainAnyCountsOnlyTypesWithAField) {
  // Named lists keep their backing arrays alive for the whole test, as the loop at the end needs.
  const std::initializer_list<ExtensionType> tls13_only = {E::KeyShare, E::PreSharedKey,
                                                           E::SupportedVersions};
  const std::initializer_list<ExtensionType> tls12_only = {
      E::ECPointFormats, E::SessionTicket, E::RenegotiationInfo, E::ExtendedMasterSecret};
  struct Case {
    std::string_view name;
    ServerExtensions extensions;
    bool tls13_hit, tls12_hit;
  };
  ServerExtensions alpn, psk, ems, unrecognised;
  alpn.application_layer_protocol_negotiation = hex("6832");
  // Zero is a real identity index, so this row fails if the check tests the value and not its
  // presence.
  psk.pre_shared_key = 0;
  ems.extended_master_secret = true;
  // These are the codes of pre_shared_key, supported_versions, key_share and ec_point_formats,
  // types found in the two lists. Recorded only as codes, they must not count.
  unrecognised.unrecognised_codes = {41, 43, 51, 11};
  const std::vector<Case> cases = {
      {"nothing", {}, false, false},
      {"alpn only", alpn, false, false},
      {"pre_shared_key", psk, true, false},
      {"extended_master_secret", ems, false, true},
      {"codes without a field", unrecognised, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_extensions_contain_any(c.extensions, tls13_only), c.tls13_hit);
    EXPECT_EQ(server_extensions_contain_any(c.extensions, tls12_only), c.tls12_hit);
  }
}

// An entry's OCSP answer travels as a status_request extension inside the entry, and an entry
// without one ends in an empty block. The entries take 18 and 6 bytes, hence the list length 0x18.
// The request context is not part of this list.
TEST(ListWriters, CertificateEntriesWithAndWithoutOcsp) {
  std::vector<Tls13CertificateEntry> entries = {
      {OpaqueBytes::owned(hex("aabb")),
       CertificateStatusPayload{OpaqueBytes::owned(hex("010203"))}},
      {OpaqueBytes::owned(hex("cc")), std::nullopt},
  };
  Bytes out;
  encode_tls13_certificate_entries(entries, out);
  EXPECT_EQ(out, hex("000018"
                     "000002 aabb 000b 0005 0007 01 000003 010203"
                     "000001 cc 0000"));
}

// The three calls append to the same buffer, so one comparison covers them all. Prefixes count
// bytes, not elements: one algorithm code gives 02. The binder list has a two-byte length, 5 = 2 +
// 3, with one length byte per binder.
TEST(ListWriters, UnnamedCodesAreWrittenAsCarried) {
  Bytes out;
  encode_certificate_types({CertificateType{1}, CertificateType::X509}, out);
  encode_cert_compression_algorithms({CertificateCompressionAlgorithm{0x1234}}, out);
  encode_psk_binders({hex("01"), hex("0203")}, out);
  EXPECT_EQ(out, hex("02 01 00  02 1234  0005 01 01 02 0203"));
}

// A hello that sets every extension, each to a value the reader accepts.
ClientHelloPayload hello_with_every_extension() {
  // Static because the returned hello borrows these bytes, and a local would be gone by the time
  // the caller uses them.
  static const Bytes kQuic = {0x0a, 0x0b};
  auto hello = hello_with_extensions();
  auto& e = hello.extensions;
  e.status_request = OcspStatusRequest{{hex("aa")}, hex("bbcc")};
  e.ec_point_formats = EcPointFormatsValue{true};
  e.client_certificate_type = std::vector{CertificateType::RawPublicKey, CertificateType{1}};
  e.server_certificate_type = std::vector{CertificateType::X509};
  e.extended_master_secret = true;
  e.compress_certificate = std::vector{CertificateCompressionAlgorithm::Zlib};
  e.session_ticket = SessionTicketOffer{SessionTicketOffer::Kind::Offer, hex("0102")};
  // Identities and binders go in pairs, so a change to one list needs the same change in the
  // other. The differing lengths, 32 and 48, would reveal swapped binders.
  e.pre_shared_key = PskOffer{{{hex("1d"), 99}, {hex("2d2d"), 0}}, {Bytes(32, 1), Bytes(48, 2)}};
  e.early_data = true;
  e.supported_versions = OfferedVersions{true, true};
  e.cookie = hex("c0c0");
  e.psk_key_exchange_modes = OfferedPskModes{true, true};
  e.certificate_authorities = std::vector<Bytes>{hex("3000"), hex("3001")};
  e.quic_transport_parameters = OpaqueBytes::borrowed(kQuic);
  e.ticket_request = TicketRequestValue{2, 1};
  e.renegotiation_info = Bytes{};
  e.quic_transport_parameters_draft = OpaqueBytes::owned(hex("0c"));
  e.encrypted_client_hello =
      EchOuterPayload{{HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}, 3, hex("ee"), hex("ff")};
  e.ech_outer_extensions = std::vector{E::KeyShare, ExtensionType{0x7777}};
  // Padding has no value in this hello, so it steers the order without adding an extension; the
  // count of 24 in the test below leaves it out.
  e.fixed_tail = {E::Cookie, E::Padding};
  return hello;
}

// Round trip through the general message decoder, comparing whole records. It catches a field that
// only one of the two sides handles.
TEST(ClientHelloEncoder, ReadsBackAsTheSameRecord) {
  const auto hello = hello_with_every_extension();
  // Guards the test's coverage: an extension that is not set would be missing on both sides and
  // compare equal without being tested. The number is the base hello's 8 plus 16 added ones.
  ASSERT_EQ(collect_present_extensions(hello.extensions).size(), 24u);
  Bytes message;
  encode_handshake_message(hello, message);
  auto decoded = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_3, message);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto& payload = std::get<HandshakeMessage>(*decoded).payload;
  // Asserted so that the std::get at the end cannot throw on another payload kind.
  ASSERT_TRUE(std::holds_alternative<ClientHelloPayload>(payload));

  // Order and tail steer only the encoding; the reader leaves them empty.
  auto expected = hello;
  expected.extensions.shuffle_seed = 0;
  expected.extensions.fixed_tail = {};
  EXPECT_EQ(std::get<ClientHelloPayload>(payload), expected);
}

// What real peers sent encodes back to the same bytes, the HelloRetryRequests
// in the two orders their servers chose. (ServerHellos whose extensions came
// in another order than ours are left out: those are rewritten in our order.)
TEST(HandshakeEncoder, RealPeerMessagesEncodeBackUnchanged) {
  using V = ProtocolVersion;
  // The version goes with each fixture because Certificate, CertificateRequest and
  // NewSessionTicket have different layouts in TLS 1.2 and 1.3, and the message bytes alone do not
  // say which applies.
  const std::vector<std::pair<std::string_view, ProtocolVersion>> cases = {
      {"hello_retry_request.openssl.bin", V::TLSv1_3},
      {"hello_retry_request.gnutls.bin", V::TLSv1_3},
      {"certificate.tls13.ocsp.openssl.bin", V::TLSv1_3},
      {"certificate.tls13.openssl.bin", V::TLSv1_3},
      {"certificate.tls13.gnutls.bin", V::TLSv1_3},
      {"certificate.tls12.openssl.bin", V::TLSv1_2},
      {"certificate_request.tls12.openssl.bin", V::TLSv1_2},
      {"certificate_request.tls13.openssl.bin", V::TLSv1_3},
      {"certificate_status.tls12.openssl.bin", V::TLSv1_2},
      {"certificate_verify.tls13.openssl.bin", V::TLSv1_3},
      {"encrypted_extensions.openssl.bin", V::TLSv1_3},
      {"encrypted_extensions.gnutls.bin", V::TLSv1_3},
      {"finished.tls13.openssl.bin", V::TLSv1_3},
      {"new_session_ticket.tls12.openssl.bin", V::TLSv1_2},
      {"new_session_ticket.tls13.openssl.bin", V::TLSv1_3},
      {"new_session_ticket.tls13.gnutls.bin", V::TLSv1_3},
      {"server_hello.tls13.gnutls.bin", V::TLSv1_3},
      {"server_hello_done.tls12.openssl.bin", V::TLSv1_2},
      {"server_key_exchange.ecdhe.tls12.openssl.bin", V::TLSv1_2},
  };
  for (const auto& [file, version] : cases) {
    SCOPED_TRACE(file);
    const Bytes message = read_fixture(file);
    auto decoded = decode_tls_message(ContentType::Handshake, version, message);
    // A fixture that does not decode ends the whole test, since there is no payload left to
    // encode; a mere difference in bytes lets the remaining fixtures run.
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(encoded(std::get<HandshakeMessage>(*decoded).payload), message);
  }
}

}  // namespace
}  // namespace tarnix::tls
