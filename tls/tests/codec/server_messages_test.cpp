// Decoding the server's handshake messages: ServerHello and HelloRetryRequest
// with their extensions, the certificate messages, CertificateRequest,
// NewSessionTicket, CertificateStatus, CompressedCertificate, and the
// conversions that make decoded records own their bytes.

#include "tls/codec/server_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using K = InvalidMessage::Kind;

// Runs one body reader over the whole input and returns its result. A result with borrowed bytes
// points into input, so callers keep that buffer in a variable for as long as they use the result.
template <class T, class Read>
Decoded<T> read_all(const Bytes& input, Read read) {
  WireReader r(input);
  Decoded<T> out = read(r);
  // Leftover bytes count only after success, since a failed read may stop anywhere. EXPECT is
  // needed because ASSERT cannot return from a function with a result.
  if (out) {
    EXPECT_FALSE(r.any_left()) << "the reader left bytes unread";
  }
  return out;
}

// ServerHello after version and random: empty session id, suite 13 01, null
// compression, then what follows.
Bytes server_hello_body(Bytes tail) {
  return cat({{0x00, 0x13, 0x01, 0x00}, tail});
}

// The reader under test starts after the version and random, so the expected values leave both
// fields at their defaults.
TEST(ServerHello, BodyFieldsAndErrors) {
  auto plain = [](Compression compression = Compression::Null) {
    ServerHelloPayload hello;
    hello.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
    hello.compression_method = compression;
    return hello;
  };
  // Bytes(32, 0xab) with parentheses means 32 copies of 0xab; braces would make a two-byte buffer.
  ServerHelloPayload with_session = plain();
  with_session.session_id = SessionId::from(Bytes(32, 0xab));

  // All 33 bytes are present, so the failure comes from the 32-byte limit on session ids and not
  // from running out of input.
  Bytes session_33 = cat({{33}, Bytes(33, 1), {0x13, 0x01, 0x00}});
  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<ServerHelloPayload> expected;
  };
  // The extension block is optional, and leaving it out equals sending an empty one. Once a byte
  // follows the compression method, though, a full u16 length is required: {0} fails as a cut-off
  // length, {0, 0} is an empty block, and {0, 0, 0} leaves one byte over.
  const std::vector<Case> cases = {
      {"ends after the compression byte", server_hello_body({}), plain()},
      {"empty extension block", server_hello_body({0, 0}), plain()},
      {"32-byte session id", cat({{32}, Bytes(32, 0xab), {0x13, 0x01, 0x00}}), with_session},
      {"session id of 33", session_33, fail(InvalidMessage::trailing_data("SessionID"))},
      {"session id cut off", {5, 1, 2, 3}, fail(InvalidMessage::missing_data("SessionID"))},
      {"no session id", {}, fail(InvalidMessage::missing_data("u8"))},
      {"suite cut off", {0, 0x13}, fail(InvalidMessage::missing_data("CipherSuite"))},
      {"no compression byte", {0, 0x13, 0x01}, fail(InvalidMessage::missing_data("Compression"))},
      {"deflate is kept", {0, 0x13, 0x01, 0x01}, plain(Compression::Deflate)},
      {"one byte of a block length", server_hello_body({0}),
       fail(InvalidMessage::missing_data("u16"))},
      {"byte after the block", server_hello_body({0, 0, 0}),
       fail(InvalidMessage::trailing_data("ServerHelloPayload"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<ServerHelloPayload>(c.body, read_server_hello_body), c.expected);
  }
}

// read_server_hello_body converts the transport parameters to owned bytes, whereas
// read_server_extensions on its own leaves them as views. The result here can outlive body.
TEST(ServerHello, Tls13AnswerOwnsItsTransportParameters) {
  Bytes key(32, 0x5a);
  // The key share body is group 0x001d, length 0x0020 and the 32 key bytes. The last extension has
  // an empty body, which must still decode as present.
  Bytes body = server_hello_body(block({
      ext(43, {0x03, 0x04}),
      ext(51, cat({{0x00, 0x1d, 0x00, 0x20}, key})),
      ext(57, {1, 2, 3}),
      ext(0xffa5, {}),
  }));
  auto hello = read_all<ServerHelloPayload>(body, read_server_hello_body);
  ASSERT_TRUE(hello) << hello.error().debug();
  // From here on, ext names this reference and hides the ext() helper used to build the block
  // above.
  const ServerExtensions& ext = *hello->extensions;
  EXPECT_EQ(ext.supported_versions, ProtocolVersion::TLSv1_3);
  EXPECT_EQ(ext.key_share, (KeyShareItem{NamedGroup::X25519, key}));
  ASSERT_TRUE(ext.quic_transport_parameters);
  EXPECT_FALSE(ext.quic_transport_parameters->is_borrowed());
  EXPECT_EQ(*ext.quic_transport_parameters, OpaqueBytes::owned({1, 2, 3}));
  // An empty body yields a present, empty value, which is distinct from the extension not being
  // sent.
  ASSERT_TRUE(ext.quic_transport_parameters_draft);
  EXPECT_FALSE(ext.quic_transport_parameters_draft->is_borrowed());
  EXPECT_TRUE(ext.unrecognised_codes.empty());

  // A copy is deep: changing it leaves the original alone.
  ServerHelloPayload copy = *hello;
  EXPECT_EQ(copy, *hello);
  // The extensions are reached by dereferencing a member, so a copy that shared them would show
  // this change in the original too.
  copy.extensions->early_data = true;
  EXPECT_FALSE(hello->extensions->early_data);
  EXPECT_NE(copy, *hello);
}

// Covers the block shared by ServerHello and EncryptedExtensions: which codes fill a field, which
// are merely noted, and which error each malformed body gives.
TEST(ServerExtensions, FieldsAndRules) {
  // Builds an expected value from the defaults by setting the named fields, so a row also checks
  // that the other fields were left untouched.
  auto with = [](std::function<void(ServerExtensions&)> set) {
    ServerExtensions e;
    set(e);
    return e;
  };
  struct Case {
    std::string_view name;
    Bytes block;
    Decoded<ServerExtensions> expected;
  };
  // Errors name the level where reading stopped. In {0, 3, 2, 'h', '2', 0} the protocol list is
  // complete and the last byte lies outside it, so ServerExtensions reports it. In {0, 6, 2, 'h',
  // '2', 2, 'h', '3'} the second name is inside the list, so SingleProtocolName does. The
  // duplicate rows repeat a code after its first body was accepted; for code 58 the second body is
  // empty and would otherwise fail as a missing u8.
  const std::vector<Case> cases = {
      {"acknowledgements", block({ext(0), ext(5), ext(23), ext(35), ext(42)}), with([](auto& e) {
         // An acknowledgement carries no data, so its presence sets a flag. A body on such an
         // extension is an error, as the next row shows.
         e.server_name = e.status_request = e.extended_master_secret = e.session_ticket =
             e.early_data = true;
       })},
      {"acknowledgement with a body", block({ext(23, {0})}),
       fail(InvalidMessage::trailing_data("Empty"))},
      {"acknowledgement twice", block({ext(0), ext(0)}),
       fail(InvalidMessage::duplicate_extension(0))},
      {"extension without a field", block({ext(13, {0, 2, 4, 3})}),
       with([](auto& e) { e.unrecognised_codes = {13}; })},
      {"fieldless codes in ascending order", block({ext(0xabcd), ext(18)}), with([](auto& e) {
         // The codes arrive as 0xabcd then 18 but are stored sorted, so arrival order is lost
         // here, unlike in a HelloRetryRequest. Their bodies are not interpreted.
         e.unrecognised_codes = {18, 0xabcd};
       })},
      {"extension without a field twice", block({ext(13), ext(13)}),
       fail(InvalidMessage::duplicate_extension(13))},
      {"unnamed code twice", block({ext(0x1a1a), ext(0x1a1a)}),
       fail(InvalidMessage::duplicate_extension(0x1a1a))},
      {"typed extension twice", block({ext(43, {3, 4}), ext(43, {3, 4})}),
       fail(InvalidMessage::duplicate_extension(43))},
      {"duplicate found before the second body is read", block({ext(58, {1}), ext(58)}),
       fail(InvalidMessage::duplicate_extension(58))},
      {"one protocol", block({ext(16, {0, 3, 2, 'h', '2'})}), with([](auto& e) {
         // The field holds the bare name. The u16 list length 3 and the name length 2 are consumed
         // while reading.
         e.application_layer_protocol_negotiation = Bytes{'h', '2'};
       })},
      {"two protocols", block({ext(16, {0, 6, 2, 'h', '2', 2, 'h', '3'})}),
       fail(InvalidMessage::trailing_data("SingleProtocolName"))},
      {"no protocol", block({ext(16, {0, 0})}),
       fail(InvalidMessage::illegal_empty_list("ProtocolNames"))},
      {"empty protocol name", block({ext(16, {0, 1, 0})}), fail(K::IllegalEmptyValue)},
      {"protocol list shorter than its body", block({ext(16, {0, 3, 2, 'h', '2', 0})}),
       fail(InvalidMessage::trailing_data("ServerExtensions"))},
      {"point formats without uncompressed", block({ext(11, {2, 1, 2})}),
       with([](auto& e) { e.ec_point_formats = ServerEcPointFormats{false}; })},
      {"point formats with uncompressed", block({ext(11, {2, 2, 0})}),
       with([](auto& e) { e.ec_point_formats = ServerEcPointFormats{true}; })},
      {"no point format", block({ext(11, {0})}),
       fail(InvalidMessage::illegal_empty_list("ECPointFormats"))},
      {"certificate types", block({ext(19, {2}), ext(20, {7})}), with([](auto& e) {
         e.client_certificate_type = CertificateType::RawPublicKey;
         // Value 7 has no named type here and is kept as received, so a caller has to handle
         // unknown values.
         e.server_certificate_type = CertificateType{7};
       })},
      {"empty certificate type", block({ext(20)}),
       fail(InvalidMessage::missing_data("CertificateType"))},
      {"selected identity", block({ext(41, {0, 1})}),
       with([](auto& e) { e.pre_shared_key = std::uint16_t{1}; })},
      {"short selected identity", block({ext(41, {0})}), fail(InvalidMessage::missing_data("u16"))},
      {"ticket count", block({ext(58, {4})}),
       with([](auto& e) { e.ticket_request = std::uint8_t{4}; })},
      {"empty ticket count", block({ext(58)}), fail(InvalidMessage::missing_data("u8"))},
      {"renegotiation info", block({ext(0xff01, {0})}),
       with([](auto& e) { e.renegotiation_info = Bytes{}; })},
      {"short supported version", block({ext(43, {3})}),
       fail(InvalidMessage::missing_data("ProtocolVersion"))},
      {"long supported version", block({ext(43, {3, 4, 0})}),
       fail(InvalidMessage::trailing_data("ServerExtensions"))},
      {"key share without key", block({ext(51, {0, 0x1d, 0, 0})}), fail(K::IllegalEmptyValue)},
      {"empty retry configurations", block({ext(0xfe0d, {0, 0})}),
       with([](auto& e) { e.encrypted_client_hello = EchConfigList{}; })},
      {"retry configurations with a byte after them", block({ext(0xfe0d, {0, 0, 9})}),
       fail(InvalidMessage::trailing_data("ServerExtensions"))},
      {"no block", {}, fail(InvalidMessage::missing_data("u16"))},
      {"body longer than the block", {0, 4, 0, 0, 0, 1}, fail(K::MessageTooShort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared inside the loop, while the row still holds the block that any
    // borrowed fields point to.
    EXPECT_EQ(read_all<ServerExtensions>(c.block, read_server_extensions), c.expected);
  }
}

// Reading a bare extension block makes no copy of the transport parameters, so input must outlive
// e.
TEST(ServerExtensions, TransportParametersStayViews) {
  Bytes input = block({ext(57, {7, 7})});
  auto e = read_all<ServerExtensions>(input, read_server_extensions);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->quic_transport_parameters);
  EXPECT_TRUE(e->quic_transport_parameters->is_borrowed());
}

// HelloRetryRequest after version and random.
Bytes hrr_body(Bytes compression_and_tail) {
  // An empty session id and suite 0x1302. The compression byte is left to the caller so that rows
  // can change it or leave it out.
  return cat({{0x00, 0x13, 0x02}, compression_and_tail});
}

// A HelloRetryRequest is stricter than a ServerHello: the extension block is required, compression
// must be null, and an extension it does not define is an error instead of a noted code.
TEST(HelloRetryRequest, BodyAndExtensions) {
  HelloRetryRequest expected;
  expected.cipher_suite = CipherSuite{0x1302};
  expected.extensions.cookie = Bytes{0xc0};
  expected.extensions.key_share = NamedGroup::secp256r1;
  expected.extensions.supported_versions = ProtocolVersion::TLSv1_3;
  // The codes come in as 44, 51, 43. That is not ascending, so a decoder that sorted them would
  // fail this row.
  expected.extensions.received_order = {ExtensionType::Cookie, ExtensionType::KeyShare,
                                        ExtensionType::SupportedVersions};
  // An empty block leaves the extension fields and the received order at their defaults.
  HelloRetryRequest empty;
  empty.cipher_suite = CipherSuite{0x1302};

  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<HelloRetryRequest> expected;
  };
  // The key share here is a group alone, without a key, so {0, 0x17} is complete and a third byte
  // is trailing data. The repeated group fails as a duplicate although both bodies are valid.
  const std::vector<Case> cases = {
      {"order of arrival is kept",
       hrr_body(cat({{0}, block({ext(44, {0, 1, 0xc0}), ext(51, {0, 0x17}), ext(43, {3, 4})})})),
       expected},
      {"empty block", hrr_body({0, 0, 0}), empty},
      {"no block", hrr_body({0}), fail(InvalidMessage::missing_data("u16"))},
      {"compression other than null", hrr_body({1, 0, 0}), fail(K::UnsupportedCompression)},
      {"no compression byte", hrr_body({}), fail(InvalidMessage::missing_data("Compression"))},
      {"server name", hrr_body(cat({{0}, block({ext(0)})})),
       fail(K::UnknownHelloRetryRequestExtension)},
      {"empty cookie", hrr_body(cat({{0}, block({ext(44, {0, 0})})})), fail(K::IllegalEmptyValue)},
      {"short supported version", hrr_body(cat({{0}, block({ext(43, {3})})})),
       fail(InvalidMessage::missing_data("ProtocolVersion"))},
      {"group twice", hrr_body(cat({{0}, block({ext(51, {0, 0x17}), ext(51, {0, 0x17})})})),
       fail(InvalidMessage::duplicate_extension(51))},
      {"group with a byte after it", hrr_body(cat({{0}, block({ext(51, {0, 0x17, 0})})})),
       fail(InvalidMessage::trailing_data("HelloRetryRequestExtensions"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<HelloRetryRequest>(c.body, read_hello_retry_request_body), c.expected);
  }
}

// The encrypted_client_hello body is kept as raw bytes. It is a view after reading and becomes
// independent of the input through hello_retry_request_into_owned.
TEST(HelloRetryRequest, EchBytesAreKeptAndMadeOwned) {
  Bytes input = hrr_body(cat({{0}, block({ext(0xfe0d, {1, 2, 3, 4, 5, 6, 7, 8})})}));
  auto hrr = read_all<HelloRetryRequest>(input, read_hello_retry_request_body);
  ASSERT_TRUE(hrr);
  ASSERT_TRUE(hrr->extensions.encrypted_client_hello);
  EXPECT_TRUE(hrr->extensions.encrypted_client_hello->is_borrowed());
  EXPECT_EQ(hrr->extensions.received_order, std::vector{ExtensionType::EncryptedClientHello});

  HelloRetryRequest owned = hello_retry_request_into_owned(*hrr);
  // Overwriting the input in place exposes any view still pointing at it. From here the bytes seen
  // through hrr are zeros, so the checks below use owned alone.
  std::fill(input.begin(), input.end(), 0);
  EXPECT_FALSE(owned.extensions.encrypted_client_hello->is_borrowed());
  EXPECT_EQ(*owned.extensions.encrypted_client_hello, OpaqueBytes::owned({1, 2, 3, 4, 5, 6, 7, 8}));
}

// A TLS 1.3 Certificate body: empty context, then the u24 entry list.
Bytes tls13_certificate(Bytes entries) {
  return cat({{0}, u24_prefixed(entries)});
}
// One list entry: the certificate behind a u24 length, then a complete extension block. The
// default {0, 0} is an empty block, and a caller that passes extensions must include the block's
// own u16 length.
Bytes certificate_entry(Bytes cert, Bytes extensions = {0, 0}) {
  return cat({u24_prefixed(cert), extensions});
}

TEST(Tls13Certificate, EntriesAndTheirExtension) {
  // An OCSP status is the type byte 1 followed by a u24-prefixed response, so a one-byte response
  // takes five bytes.
  auto ocsp = [](Bytes response) { return cat({{1}, u24_prefixed(response)}); };
  // The second entry has neither certificate bytes nor a status, which shows that the status stays
  // with its own entry and that an empty certificate decodes.
  Tls13CertificatePayload two;
  two.entries = {
      {OpaqueBytes::owned({0xaa, 0xbb}), CertificateStatusPayload{OpaqueBytes::owned({0x0c})}},
      {OpaqueBytes::owned({}), std::nullopt}};

  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<Tls13CertificatePayload> expected;
  };
  // {0, 0x01, 0x00, 0x01} is an empty context and a list length of 65537 with no list behind it.
  // It must fail on the bound, so the length is checked before the bytes are sought. In {0, 0, 9,
  // 1} the list is whole but its certificate claims nine bytes and has one. The entry extensions
  // accept OCSP status alone, so code 18 is refused.
  const std::vector<Case> cases = {
      {"no entries", tls13_certificate({}), Tls13CertificatePayload{}},
      {"entry with status, then an empty certificate",
       tls13_certificate(cat({certificate_entry({0xaa, 0xbb}, block({ext(5, ocsp({0x0c}))})),
                              certificate_entry({})})),
       two},
      {"signed certificate timestamps",
       tls13_certificate(certificate_entry({1}, block({ext(18, {0, 0})}))),
       fail(K::UnknownCertificateExtension)},
      {"status of another type",
       tls13_certificate(certificate_entry({1}, block({ext(5, {2, 0, 0, 0})}))),
       fail(K::InvalidCertificateStatusType)},
      {"empty status", tls13_certificate(certificate_entry({1}, block({ext(5)}))),
       fail(InvalidMessage::missing_data("CertificateStatusType"))},
      {"status twice",
       tls13_certificate(certificate_entry({1}, block({ext(5, ocsp({1})), ext(5, ocsp({1}))}))),
       fail(InvalidMessage::duplicate_extension(5))},
      {"byte after the status",
       tls13_certificate(certificate_entry({1}, block({ext(5, cat({ocsp({1}), {0}}))}))),
       fail(InvalidMessage::trailing_data("CertificateExtensions"))},
      {"entry without extension block", tls13_certificate(u24_prefixed({1})),
       fail(InvalidMessage::missing_data("u16"))},
      {"certificate longer than the list", tls13_certificate({0, 0, 9, 1}),
       fail(K::MessageTooShort)},
      {"list above the bound", {0, 0x01, 0x00, 0x01}, fail(K::CertificatePayloadTooLarge)},
      {"no context", {}, fail(InvalidMessage::missing_data("u8"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Tls13CertificatePayload>(c.body, read_tls13_certificate), c.expected);
  }
}

TEST(Tls13Certificate, ListBoundIsInclusiveAndOwnedCopySurvivesTheInput) {
  // One entry filling exactly 65536 bytes: u24 cert length, cert, empty block.
  Bytes cert(0x10000 - 5, 0x30);
  // The cert is 65531 bytes; with its 3-byte length and the 2-byte empty block the list is exactly
  // 65536, the largest size accepted.
  Bytes input = tls13_certificate(certificate_entry(cert));
  auto payload = read_all<Tls13CertificatePayload>(input, read_tls13_certificate);
  ASSERT_TRUE(payload) << payload.error().debug();
  ASSERT_EQ(payload->entries.size(), 1u);
  EXPECT_TRUE(payload->entries[0].cert.is_borrowed());

  // A small entry with both a certificate and a status, because the conversion has to copy each of
  // them.
  Bytes small =
      tls13_certificate(certificate_entry({0xde, 0xad}, block({ext(5, {1, 0, 0, 1, 0xee})})));
  auto decoded = read_all<Tls13CertificatePayload>(small, read_tls13_certificate);
  ASSERT_TRUE(decoded);
  Tls13CertificatePayload owned = tls13_certificate_payload_into_owned(*decoded);
  // Once the input is zeroed, the original bytes can come only from copies held by owned. The same
  // step would change what decoded shows.
  std::fill(small.begin(), small.end(), 0);
  EXPECT_FALSE(owned.entries[0].cert.is_borrowed());
  EXPECT_EQ(owned.entries[0].cert, OpaqueBytes::owned({0xde, 0xad}));
  EXPECT_FALSE(owned.entries[0].status_request->ocsp_response.is_borrowed());
  EXPECT_EQ(owned.entries[0].status_request->ocsp_response, OpaqueBytes::owned({0xee}));
}

// The TLS 1.2 chain has the same 65536-byte limit as the TLS 1.3 list, but its entries are bare
// certificates with no context and no extensions.
TEST(Tls12CertificateChain, BoundAndViews) {
  struct Case {
    std::string_view name;
    Bytes body;
    // Rows compare just the number of certificates, which avoids building a 64 KiB expected value
    // for the rows at the bound.
    Decoded<std::size_t> certificates;
  };
  // List length 0x010000 is a 3-byte prefix plus 65533 certificate bytes.
  Bytes exact = cat({{0x01, 0x00, 0x00}, u24_prefixed(Bytes(0x10000 - 3, 0x30))});
  // One byte more in both the length and the data. Because the data is complete, the failure can
  // come only from the bound.
  Bytes above = cat({{0x01, 0x00, 0x01}, u24_prefixed(Bytes(0x10000 - 2, 0x30))});
  // In the second row the list length 10 is 3 + 4 for the first certificate and 3 for the empty
  // one. The cut-off rows fail within the list: {0, 0, 2, 0, 0} gives a list of two bytes, too few
  // for a u24 length.
  const std::vector<Case> cases = {
      {"empty chain", {0, 0, 0}, 0},
      {"two certificates, one empty", cat({{0, 0, 10}, u24_prefixed({1, 2, 3, 4}), {0, 0, 0}}), 2},
      {"exactly at the bound", exact, 1},
      {"above the bound with every byte there", above, fail(K::CertificatePayloadTooLarge)},
      {"certificate cut off", {0, 0, 4, 0, 0, 2, 1}, fail(K::MessageTooShort)},
      {"length cut off", {0, 0, 2, 0, 0}, fail(InvalidMessage::missing_data("u24"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = read_all<Tls12CertificateChain>(c.body, read_tls12_certificate_chain);
    // Turns the decoded chain into its count and passes an error through unchanged, so one
    // comparison serves both kinds of row.
    Decoded<std::size_t> count =
        chain ? Decoded<std::size_t>(chain->certs.size()) : fail(chain.error());
    EXPECT_EQ(count, c.certificates);
  }

  Bytes input = cat({{0, 0, 5}, u24_prefixed({8, 9})});
  auto chain = read_all<Tls12CertificateChain>(input, read_tls12_certificate_chain);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->certs[0].is_borrowed());
  // certificate_chain_into_owned takes the views and returns a chain with its own storage, which
  // the zeroed input below cannot affect.
  CertificateChain owned = certificate_chain_into_owned(chain->certs);
  std::fill(input.begin(), input.end(), 0);
  EXPECT_EQ(owned, (CertificateChain{OpaqueBytes::owned({8, 9})}));
  EXPECT_FALSE(owned[0].is_borrowed());
  EXPECT_TRUE(certificate_chain_into_owned({}).empty());
}

// Building the payload does not change how each certificate is held: a view stays a view of the
// same memory, and an owned one is copied.
TEST(Tls13Certificate, PayloadFromChainKeepsViewsAndCopiesOwned) {
  // Backs the first certificate of both chain and payload, so it has to outlive them.
  Bytes held = {1, 2};
  CertificateChain chain = {OpaqueBytes::borrowed(held), OpaqueBytes::owned({3})};
  Tls13CertificatePayload payload = tls13_certificate_payload_from_chain(chain);
  EXPECT_TRUE(payload.context.empty());
  ASSERT_EQ(payload.entries.size(), 2u);
  EXPECT_TRUE(payload.entries[0].cert.is_borrowed());
  EXPECT_EQ(payload.entries[0].cert.view().data(), held.data());
  EXPECT_FALSE(payload.entries[1].cert.is_borrowed());
  // A different address with equal content shows that the payload's owned certificate does not
  // rely on the chain's storage.
  EXPECT_NE(payload.entries[1].cert.view().data(), chain[1].view().data());
  EXPECT_EQ(payload.entries[1].cert, chain[1]);
  EXPECT_FALSE(payload.entries[0].status_request || payload.entries[1].status_request);
}

// Each extension is optional on the wire as far as this reader goes. Leaving out the signature
// algorithms decodes, while sending them with an empty list is an error.
TEST(CertificateRequest, Tls13Extensions) {
  using Ext = CertificateRequestExtensions;
  // Each expected request carries the context byte 0x77, so the rows also check that the context
  // is read before the extensions.
  auto request = [](Ext e) { return Tls13CertificateRequestPayload{Bytes{0x77}, std::move(e)}; };
  auto body = [](Bytes extension_block) { return cat({{1, 0x77}, extension_block}); };
  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<Tls13CertificateRequestPayload> expected;
  };
  // The lists use different length prefixes: {0, 2, 8, 4} has a u16 length and the scheme 0x0804,
  // while {2, 0, 2} has a u8 length and the algorithm 0x0002. In {3, 0, 1, 0} the list holds one
  // whole code and a stray byte, so the second code is cut off. Code 48 has no field and leaves no
  // trace in the result, yet sending it twice is still an error.
  const std::vector<Case> cases = {
      {"all three fields",
       body(block({ext(13, {0, 2, 8, 4}), ext(27, {2, 0, 2}), ext(47, {0, 3, 0, 1, 0x30})})),
       request(Ext{std::vector{SignatureScheme::RSA_PSS_SHA256},
                   std::vector{CertificateCompressionAlgorithm::Brotli},
                   std::vector<Bytes>{{0x30}}})},
      {"no signature algorithms", body(block({})), request({})},
      {"fieldless code is only noted", body(block({ext(48, {1, 2})})), request({})},
      {"fieldless code twice", body(block({ext(48), ext(48)})),
       fail(InvalidMessage::duplicate_extension(48))},
      {"signature algorithms twice", body(block({ext(13, {0, 2, 8, 4}), ext(13, {0, 2, 8, 4})})),
       fail(InvalidMessage::duplicate_extension(13))},
      {"empty signature algorithms", body(block({ext(13, {0, 0})})), fail(K::NoSignatureSchemes)},
      {"odd compression list", body(block({ext(27, {3, 0, 1, 0})})),
       fail(InvalidMessage::missing_data("CertificateCompressionAlgorithm"))},
      {"byte after a field", body(block({ext(13, {0, 2, 8, 4, 0})})),
       fail(InvalidMessage::trailing_data("CertificateRequestExtensions"))},
      {"empty authority name", body(block({ext(47, {0, 2, 0, 0})})), fail(K::IllegalEmptyValue)},
      {"no block", body({}), fail(InvalidMessage::missing_data("u16"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Tls13CertificateRequestPayload>(c.body, read_tls13_certificate_request),
              c.expected);
  }
}

TEST(CertificateRequest, Tls12Fields) {
  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<Tls12CertificateRequestPayload> expected;
  };
  // The first row reads as types {1, 99}, scheme 0x0403, then a three-byte name list holding the
  // single name 0x30. Type 99 has no named value and is kept. The type and scheme lists must not
  // be empty, while the name list may be; a name within it may not.
  const std::vector<Case> cases = {
      {"types, schemes and a name",
       {2, 1, 99, 0, 2, 4, 3, 0, 3, 0, 1, 0x30},
       Tls12CertificateRequestPayload{{ClientCertificateType::RSASign, ClientCertificateType{99}},
                                      {SignatureScheme::ECDSA_NISTP256_SHA256},
                                      std::vector<Bytes>{{0x30}}}},
      {"no names",
       {1, 64, 0, 2, 4, 3, 0, 0},
       Tls12CertificateRequestPayload{
           {ClientCertificateType::ECDSASign}, {SignatureScheme::ECDSA_NISTP256_SHA256}, {}}},
      {"no types",
       {0, 0, 2, 4, 3, 0, 0},
       fail(InvalidMessage::illegal_empty_list("ClientCertificateTypes"))},
      {"no schemes", {1, 64, 0, 0, 0, 0}, fail(K::NoSignatureSchemes)},
      {"empty name", {1, 64, 0, 2, 4, 3, 0, 2, 0, 0}, fail(K::IllegalEmptyValue)},
      {"names missing", {1, 64, 0, 2, 4, 3}, fail(InvalidMessage::missing_data("u16"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Tls12CertificateRequestPayload>(c.body, read_tls12_certificate_request),
              c.expected);
  }
}

TEST(NewSessionTicket, Tls13) {
  // lifetime 7200, age_add 0x01020304, nonce {0}, ticket {0xaa, 0xbb}.
  const Bytes head = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0, 0, 2, 0xaa, 0xbb};
  // The extensions are left at their defaults, as the block {0, 0} carries none.
  Tls13NewSessionTicketPayload expected;
  expected.lifetime = 7200;
  expected.age_add = 0x01020304;
  expected.nonce = {0};
  expected.ticket = std::make_shared<const Bytes>(Bytes{0xaa, 0xbb});
  // Differs from expected in the early data limit alone, so the row that uses it also shows that
  // the codes around it leave no trace.
  Tls13NewSessionTicketPayload early = expected;
  early.extensions.max_early_data_size = 0x4000;

  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<Tls13NewSessionTicketPayload> expected;
  };
  // The early data body must be exactly a u32: {0, 0, 0x40, 0} is 0x4000, three bytes are too few,
  // and five leave one over. Other codes are skipped but still checked for duplicates. The
  // extension block itself is required, so head alone fails. An empty ticket is an error here,
  // while the TLS 1.2 reader accepts one.
  const std::vector<Case> cases = {
      {"no extensions", cat({head, {0, 0}}), expected},
      {"early data, other codes skipped",
       cat({head, block({ext(0x2a2a, {9}), ext(42, {0, 0, 0x40, 0}), ext(3)})}), early},
      {"empty ticket", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, fail(K::EmptyTicketValue)},
      {"ticket cut off", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 3, 1}, fail(K::MessageTooShort)},
      {"early data of 5 bytes", cat({head, block({ext(42, {0, 0, 0, 1, 0})})}),
       fail(InvalidMessage::trailing_data("NewSessionTicketExtensions"))},
      {"early data of 3 bytes", cat({head, block({ext(42, {0, 0, 1})})}),
       fail(InvalidMessage::missing_data("u32"))},
      {"early data twice", cat({head, block({ext(42, {0, 0, 0, 1}), ext(42, {0, 0, 0, 1})})}),
       fail(InvalidMessage::duplicate_extension(42))},
      {"other code twice", cat({head, block({ext(0x2a2a), ext(0x2a2a)})}),
       fail(InvalidMessage::duplicate_extension(0x2a2a))},
      {"no extension block", head, fail(InvalidMessage::missing_data("u16"))},
      {"age_add cut off", {0, 0, 0, 1, 0, 0}, fail(InvalidMessage::missing_data("u32"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Tls13NewSessionTicketPayload>(c.body, read_tls13_new_session_ticket),
              c.expected);
  }
}

TEST(NewSessionTicket, Tls12) {
  // The ticket bytes sit behind a shared pointer to const, so copies of a payload can share them.
  auto ticket = [](std::uint32_t hint, Bytes bytes) {
    return Tls12NewSessionTicketPayload{hint, std::make_shared<const Bytes>(std::move(bytes))};
  };
  struct Case {
    std::string_view name;
    Bytes body;
    Decoded<Tls12NewSessionTicketPayload> expected;
  };
  // {0, 0, 1, 0} is the hint 256, followed by the u16 ticket length 2 and the ticket itself.
  const std::vector<Case> cases = {
      {"ticket", {0, 0, 1, 0, 0, 2, 5, 6}, ticket(256, {5, 6})},
      {"empty ticket is accepted", {0, 0, 0, 0, 0, 0}, ticket(0, {})},
      {"hint cut off", {0, 0, 1}, fail(InvalidMessage::missing_data("u32"))},
      {"ticket cut off", {0, 0, 1, 0, 0, 2, 5}, fail(K::MessageTooShort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<Tls12NewSessionTicketPayload>(c.body, read_tls12_new_session_ticket),
              c.expected);
  }
  // Tickets compare by content, not by storage.
  EXPECT_EQ(ticket(1, {7}), ticket(1, {7}));
  // Each call makes a separate allocation, so a pointer comparison would call equal tickets
  // different. This line adds that different contents are indeed told apart.
  EXPECT_NE(ticket(1, {7}), ticket(1, {8}));
}

TEST(CertificateStatus, AndCompressedCertificate) {
  struct StatusCase {
    std::string_view name;
    Bytes body;
    Decoded<CertificateStatusPayload> expected;
  };
  // The type byte is checked before the response: {2, 0, 0, 0} is well formed as a length but is
  // refused for its type. In the last row the u24 length asks for two bytes and one is there.
  const std::vector<StatusCase> status_cases = {
      {"ocsp response",
       {1, 0, 0, 2, 0x30, 0x00},
       CertificateStatusPayload{OpaqueBytes::owned({0x30, 0})}},
      {"empty body", {}, fail(InvalidMessage::missing_data("CertificateStatusType"))},
      {"other status type", {2, 0, 0, 0}, fail(K::InvalidCertificateStatusType)},
      {"response cut off", {1, 0, 0, 2, 0x30}, fail(K::MessageTooShort)},
  };
  for (const auto& c : status_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<CertificateStatusPayload>(c.body, read_certificate_status), c.expected);
  }

  struct CompressedCase {
    std::string_view name;
    Bytes body;
    Decoded<CompressedCertificateBody> expected;
  };
  // The first row reads as algorithm 0xabcd, uncompressed length 0xffffff, then one compressed
  // byte behind a u24 length. The declared size is stored as read and not compared with the data.
  // The last two rows give the same error from different fields: {0, 1, 0, 0} ends inside the
  // uncompressed length, and {0, 1, 0, 0, 9} ends before the compressed one.
  const std::vector<CompressedCase> compressed_cases = {
      {"unknown algorithm and any size are kept",
       {0xab, 0xcd, 0xff, 0xff, 0xff, 0, 0, 1, 9},
       CompressedCertificateBody{CertificateCompressionAlgorithm{0xabcd}, 0xffffff,
                                 OpaqueBytes::owned({9})}},
      {"algorithm cut off",
       {0},
       fail(InvalidMessage::missing_data("CertificateCompressionAlgorithm"))},
      {"length cut off", {0, 1, 0, 0}, fail(InvalidMessage::missing_data("u24"))},
      {"no compressed bytes", {0, 1, 0, 0, 9}, fail(InvalidMessage::missing_data("u24"))},
  };
  for (const auto& c : compressed_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all<CompressedCertificateBody>(c.body, read_compressed_certificate), c.expected);
  }
}

// The payload stays uninterpreted at this stage, and its parameters are read later. The call takes
// what is left in the reader and returns bytes, not a Decoded, so it has no error to report.
TEST(ServerKeyExchange, RemainingPayloadIsAnOwnedCopy) {
  Bytes body = {3, 0, 0x17, 1, 4};
  WireReader r(body);
  OpaqueBytes copy = read_remaining_payload(r);
  EXPECT_FALSE(r.any_left());
  // Unlike certificates, which stay views, these bytes are copied at once and do not depend on
  // body.
  EXPECT_FALSE(copy.is_borrowed());
  EXPECT_EQ(copy, OpaqueBytes::owned({3, 0, 0x17, 1, 4}));
}

// Reads the body of a message openssl s_server or gnutls-serv sent (a fixture)
// with one reader, which must use all of it. Only for records that own their
// bytes: the body is gone when this returns.
template <class T, class Read>
Decoded<T> read_fixture_body(std::string_view file, HandshakeType type, Read read) {
  auto body = fixture_body(file, type);
  // Reports a fixture body that could not be obtained as a decoding error, so callers see it
  // through their usual check on the result.
  if (!body) return fail(K::MessageTooShort);
  return read_all<T>(*body, read);
}

TEST(RealPeers, ServerHellos) {
  struct Case {
    std::string_view file;
    // Empty for a TLS 1.2 answer, which sends no supported_versions. The loop uses this to choose
    // which extensions to expect.
    std::optional<ProtocolVersion> supported_version;
    CipherSuite suite;
  };
  const std::vector<Case> cases = {
      {"server_hello.tls13.openssl.bin", ProtocolVersion::TLSv1_3, CipherSuite{0x1302}},
      {"server_hello.tls13.gnutls.bin", ProtocolVersion::TLSv1_3, CipherSuite{0x1302}},
      {"server_hello.tls12.openssl.bin", std::nullopt, CipherSuite{0xc02b}},
      {"server_hello.tls12.gnutls.bin", std::nullopt, CipherSuite{0xc02c}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto body = fixture_body(c.file, HandshakeType::ServerHello);
    ASSERT_TRUE(body);
    // The fields are read in wire order through one reader: version, random, then the rest of the
    // body. Each call starts where the previous one stopped.
    WireReader r(*body);
    // The version field says TLS 1.2 even for the TLS 1.3 servers. The real choice is in
    // supported_versions, checked further down.
    EXPECT_EQ(read_protocol_version(r), ProtocolVersion::TLSv1_2);
    auto random = read_random(r);
    ASSERT_TRUE(random);
    // If the random matched this constant, the message would be a HelloRetryRequest and need the
    // other body reader.
    EXPECT_NE(*random, kHelloRetryRequestRandom);
    auto hello = read_server_hello_body(r);
    ASSERT_TRUE(hello) << hello.error().debug();
    EXPECT_FALSE(r.any_left());
    EXPECT_EQ(hello->cipher_suite, c.suite);
    EXPECT_EQ(hello->compression_method, Compression::Null);
    const ServerExtensions& ext = *hello->extensions;
    EXPECT_EQ(ext.supported_versions, c.supported_version);
    EXPECT_TRUE(ext.unrecognised_codes.empty());
    if (c.supported_version) {
      // Both servers chose X25519 from the client's shares.
      ASSERT_TRUE(ext.key_share);
      EXPECT_EQ(ext.key_share->group, NamedGroup::X25519);
      EXPECT_EQ(ext.key_share->key_exchange.size(), 32u);
      // A TLS 1.3 server echoes the session id the client sent, so its 32 bytes do not mean a
      // session was resumed.
      EXPECT_EQ(hello->session_id.size(), 32u);
    } else {
      EXPECT_FALSE(ext.key_share);
      EXPECT_TRUE(ext.extended_master_secret);
      EXPECT_TRUE(ext.session_ticket);
      EXPECT_EQ(ext.ec_point_formats, ServerEcPointFormats{true});
      // Present but empty: the server supports secure renegotiation, and there is no earlier
      // handshake to refer to. An absent extension would compare unequal.
      EXPECT_EQ(ext.renegotiation_info, Bytes{});
    }
  }
}

// On the wire these are ServerHello messages, so the fixture is looked up under that type and the
// random then tells them apart.
TEST(RealPeers, HelloRetryRequests) {
  for (std::string_view file :
       {"hello_retry_request.openssl.bin", "hello_retry_request.gnutls.bin"}) {
    SCOPED_TRACE(file);
    auto body = fixture_body(file, HandshakeType::ServerHello);
    ASSERT_TRUE(body);
    WireReader r(*body);
    EXPECT_EQ(read_protocol_version(r), ProtocolVersion::TLSv1_2);
    EXPECT_EQ(read_random(r), kHelloRetryRequestRandom);
    auto hrr = read_hello_retry_request_body(r);
    ASSERT_TRUE(hrr) << hrr.error().debug();
    EXPECT_FALSE(r.any_left());
    EXPECT_EQ(hrr->cipher_suite, CipherSuite{0x1302});
    // The servers only take secp256r1, which the client offered without a share.
    EXPECT_EQ(hrr->extensions.key_share, NamedGroup::secp256r1);
    EXPECT_EQ(hrr->extensions.supported_versions, ProtocolVersion::TLSv1_3);
    EXPECT_FALSE(hrr->extensions.cookie);
    // The two are the key share and the supported version checked above, so no further extension
    // went unnoticed.
    EXPECT_EQ(hrr->extensions.received_order.size(), 2u);
  }
}

// The whole record is compared, so an unexpected extension from either server would fail the test.
// Neither expected value has transport parameters, the fields that would be left as views into a
// body the helper has dropped.
TEST(RealPeers, EncryptedExtensions) {
  auto openssl = read_fixture_body<ServerExtensions>("encrypted_extensions.openssl.bin",
                                                     HandshakeType::EncryptedExtensions,
                                                     read_server_extensions);
  ASSERT_TRUE(openssl) << openssl.error().debug();
  ServerExtensions alpn;
  alpn.application_layer_protocol_negotiation = Bytes{'h', '2'};
  EXPECT_EQ(*openssl, alpn);

  auto gnutls = read_fixture_body<ServerExtensions>("encrypted_extensions.gnutls.bin",
                                                    HandshakeType::EncryptedExtensions,
                                                    read_server_extensions);
  // This server sent an empty block, which must decode to a record with its defaults.
  EXPECT_EQ(gnutls, ServerExtensions{});
}

TEST(RealPeers, Certificates) {
  struct Case {
    std::string_view file;
    bool ocsp;
  };
  const std::vector<Case> tls13 = {{"certificate.tls13.openssl.bin", false},
                                   {"certificate.tls13.gnutls.bin", false},
                                   {"certificate.tls13.ocsp.openssl.bin", true}};
  for (const auto& c : tls13) {
    SCOPED_TRACE(c.file);
    // Certificates and OCSP responses stay views into the body.
    auto body = fixture_body(c.file, HandshakeType::Certificate);
    // body must stay in scope for the checks below, so read_fixture_body is not usable here.
    ASSERT_TRUE(body);
    auto payload = read_all<Tls13CertificatePayload>(*body, read_tls13_certificate);
    ASSERT_TRUE(payload) << payload.error().debug();
    EXPECT_TRUE(payload->context.empty());
    ASSERT_EQ(payload->entries.size(), 1u);
    const auto& entry = payload->entries[0];
    // Has to be an ASSERT, as the next line indexes the first byte.
    ASSERT_FALSE(entry.cert.empty());
    EXPECT_EQ(entry.cert.view()[0], 0x30);  // a DER SEQUENCE
    // Checked both ways: the plain fixtures must show no status, and the OCSP one must have it on
    // the entry itself.
    EXPECT_EQ(entry.status_request.has_value(), c.ocsp);
    if (c.ocsp) {
      ASSERT_FALSE(entry.status_request->ocsp_response.empty());
      EXPECT_EQ(entry.status_request->ocsp_response.view()[0], 0x30);
    }
  }

  // TLS 1.2 sends the chain and the OCSP response as two messages, so each needs its own fixture
  // and reader.
  auto chain_body = fixture_body("certificate.tls12.openssl.bin", HandshakeType::Certificate);
  ASSERT_TRUE(chain_body);
  auto chain = read_all<Tls12CertificateChain>(*chain_body, read_tls12_certificate_chain);
  ASSERT_TRUE(chain) << chain.error().debug();
  ASSERT_EQ(chain->certs.size(), 1u);
  EXPECT_EQ(chain->certs[0].view()[0], 0x30);

  auto status_body =
      fixture_body("certificate_status.tls12.openssl.bin", HandshakeType::CertificateStatus);
  ASSERT_TRUE(status_body);
  // The response is a view into status_body, which therefore stays in scope until the last check.
  auto status = read_all<CertificateStatusPayload>(*status_body, read_certificate_status);
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_EQ(status->ocsp_response.view()[0], 0x30);
}

TEST(RealPeers, CertificateRequests) {
  // The decoded request owns its names and lists, so the helper that drops the body can be used.
  auto tls13 = read_fixture_body<Tls13CertificateRequestPayload>(
      "certificate_request.tls13.openssl.bin", HandshakeType::CertificateRequest,
      read_tls13_certificate_request);
  ASSERT_TRUE(tls13) << tls13.error().debug();
  EXPECT_TRUE(tls13->context.empty());
  ASSERT_TRUE(tls13->extensions.signature_algorithms);
  // The exact count would catch a reader that stopped early or split the list wrongly. The first
  // entry shows that the server's order is kept.
  EXPECT_EQ(tls13->extensions.signature_algorithms->size(), 16u);
  EXPECT_EQ(tls13->extensions.signature_algorithms->front(),
            SignatureScheme::ECDSA_NISTP256_SHA256);
  EXPECT_FALSE(tls13->extensions.certificate_authorities);

  auto tls12 = read_fixture_body<Tls12CertificateRequestPayload>(
      "certificate_request.tls12.openssl.bin", HandshakeType::CertificateRequest,
      read_tls12_certificate_request);
  ASSERT_TRUE(tls12) << tls12.error().debug();
  // Compared as an ordered vector, so the types must come out in the order the server listed them.
  EXPECT_EQ(tls12->certificate_types,
            (std::vector{ClientCertificateType::RSASign, ClientCertificateType::DSSSign,
                         ClientCertificateType::ECDSASign}));
  EXPECT_EQ(tls12->signature_schemes.front(), SignatureScheme::ECDSA_NISTP256_SHA256);
  // TLS 1.2 always carries the name list, so no authorities means an empty list. In TLS 1.3 above,
  // the extension is absent instead.
  EXPECT_TRUE(tls12->authorities.empty());
}

TEST(RealPeers, NewSessionTickets) {
  struct Case {
    std::string_view file;
    std::uint32_t lifetime;
  };
  // Both servers must give a usable ticket, and the differing lifetimes show that the value is
  // read from the message.
  for (const auto& c : {Case{"new_session_ticket.tls13.openssl.bin", 7200},
                        Case{"new_session_ticket.tls13.gnutls.bin", 21600}}) {
    SCOPED_TRACE(c.file);
    auto ticket = read_fixture_body<Tls13NewSessionTicketPayload>(
        c.file, HandshakeType::NewSessionTicket, read_tls13_new_session_ticket);
    ASSERT_TRUE(ticket) << ticket.error().debug();
    EXPECT_EQ(ticket->lifetime, c.lifetime);
    // Checks the shared pointer before the next line dereferences it.
    ASSERT_TRUE(ticket->ticket);
    EXPECT_FALSE(ticket->ticket->empty());
    EXPECT_FALSE(ticket->nonce.empty());
    // Neither server offered early data, so the limit must stay unset rather than become zero.
    EXPECT_FALSE(ticket->extensions.max_early_data_size);
  }

  auto tls12 = read_fixture_body<Tls12NewSessionTicketPayload>(
      "new_session_ticket.tls12.openssl.bin", HandshakeType::NewSessionTicket,
      read_tls12_new_session_ticket);
  ASSERT_TRUE(tls12) << tls12.error().debug();
  EXPECT_EQ(tls12->lifetime_hint, 7200u);
  EXPECT_EQ(tls12->ticket->size(), 176u);
}

// Reads the message in two stages, as a client does: first keep the payload raw, then parse
// parameters and signature from the kept copy.
TEST(RealPeers, ServerKeyExchangeParametersAndSignature) {
  for (std::string_view file : {"server_key_exchange.ecdhe.tls12.openssl.bin",
                                "server_key_exchange.ecdhe.tls12.gnutls.bin"}) {
    SCOPED_TRACE(file);
    auto body = fixture_body(file, HandshakeType::ServerKeyExchange);
    ASSERT_TRUE(body);
    WireReader whole(*body);
    OpaqueBytes kept = read_remaining_payload(whole);
    // This reader works on kept, not on the fixture body, so kept must outlive it.
    WireReader r(kept.view());
    auto params = read_server_ecdh_params(r);
    ASSERT_TRUE(params) << params.error().debug();
    EXPECT_EQ(params->named_group, NamedGroup::X25519);
    EXPECT_EQ(params->public_key.size(), 32u);
    // Continues with the same reader. The parameters end where the signature begins, so a
    // parameter reader that consumed a byte too many or too few would break this step.
    auto signature = read_digitally_signed(r);
    ASSERT_TRUE(signature) << signature.error().debug();
    EXPECT_EQ(signature->scheme, SignatureScheme::ECDSA_NISTP256_SHA256);
    EXPECT_FALSE(signature->signature.empty());
    // Together, the parameters and the signature must account for the whole payload.
    EXPECT_FALSE(r.any_left());
  }
}

TEST(RealPeers, CertificateVerify) {
  for (std::string_view file :
       {"certificate_verify.tls13.openssl.bin", "certificate_verify.tls13.gnutls.bin"}) {
    SCOPED_TRACE(file);
    // CertificateVerify has the same layout as the signature in a TLS 1.2 ServerKeyExchange, a
    // scheme followed by the signature bytes, so one reader serves both.
    auto signed_content = read_fixture_body<DigitallySigned>(file, HandshakeType::CertificateVerify,
                                                             read_digitally_signed);
    ASSERT_TRUE(signed_content) << signed_content.error().debug();
    EXPECT_EQ(signed_content->scheme, SignatureScheme::ECDSA_NISTP256_SHA256);
    EXPECT_EQ(signed_content->signature.front(), 0x30);  // a DER ECDSA signature
  }
}

}  // namespace
}  // namespace tarnix::tls
