// Whole TLS messages: decoding by content type, handshake framing and the
// choice of body reader, the body encoding, and the transcript.

#include "tls/codec/message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "tls/codec/transcript.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using K = InvalidMessage::Kind;
using V = ProtocolVersion;

// One record payload with its outcome. Since expected holds either a body or an InvalidMessage,
// good and bad rows share a single comparison.
struct RecordCase {
  std::string_view name;
  ContentType type;
  Bytes payload;
  Decoded<MessageBody> expected;
};

TEST(DecodeTlsMessage, NonHandshakeContentTypes) {
  // Brace-initialising the enums from raw bytes lets a row use values without an enumerator, such
  // as level 3 or description 250. The decoder must carry those through rather than reject them.
  const auto alert = [](std::uint8_t level, std::uint8_t description) -> MessageBody {
    return AlertMessagePayload{AlertLevel{level}, AlertDescription{description}};
  };
  // Where two checks could fail, the rows fix which one wins. {1, 1} has the right value and fails
  // on the byte after it, while {2, 0} is wrong in both ways and must report InvalidCcs, so the
  // value is checked before the length. An empty application data record is accepted, but an empty
  // alert or ChangeCipherSpec is not.
  const std::vector<RecordCase> cases = {
      {"ccs empty", ContentType::ChangeCipherSpec, {}, fail(InvalidMessage::missing_data("u8"))},
      {"ccs", ContentType::ChangeCipherSpec, {1}, ChangeCipherSpecPayload{}},
      {"ccs long",
       ContentType::ChangeCipherSpec,
       {1, 1},
       fail(InvalidMessage::trailing_data("ChangeCipherSpecPayload"))},
      {"ccs zero", ContentType::ChangeCipherSpec, {0}, fail(K::InvalidCcs)},
      {"ccs value before length", ContentType::ChangeCipherSpec, {2, 0}, fail(K::InvalidCcs)},
      {"alert empty", ContentType::Alert, {}, fail(InvalidMessage::missing_data("AlertLevel"))},
      {"alert one byte",
       ContentType::Alert,
       {2},
       fail(InvalidMessage::missing_data("AlertDescription"))},
      {"alert fatal handshake_failure", ContentType::Alert, {2, 0x28}, alert(2, 40)},
      {"alert unknown level kept", ContentType::Alert, {3, 0x28}, alert(3, 40)},
      {"alert unknown description kept", ContentType::Alert, {2, 0xFA}, alert(2, 250)},
      {"alert long",
       ContentType::Alert,
       {2, 0x28, 0},
       fail(InvalidMessage::trailing_data("AlertMessagePayload"))},
      {"application data empty",
       ContentType::ApplicationData,
       {},
       ApplicationDataPayload{OpaqueBytes::owned({})}},
      {"application data",
       ContentType::ApplicationData,
       {1, 2, 3},
       ApplicationDataPayload{OpaqueBytes::owned({1, 2, 3})}},
      {"heartbeat", ContentType::Heartbeat, {1}, fail(K::InvalidContentType)},
      {"unknown type", ContentType{0x99}, {1}, fail(K::InvalidContentType)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The application data rows compare decoded bytes with an owned buffer built in the table, so
    // they depend on OpaqueBytes comparing by content.
    EXPECT_EQ(decode_tls_message(c.type, V::TLSv1_2, c.payload), c.expected);
  }
}

// Decoding application data makes no copy. The decoded body points into the caller's payload, so
// that buffer has to outlive it.
TEST(DecodeTlsMessage, ApplicationDataIsBorrowed) {
  const Bytes payload = {1, 2, 3};
  auto decoded = decode_tls_message(ContentType::ApplicationData, V::TLSv1_3, payload);
  ASSERT_TRUE(decoded);
  const auto& data = std::get<ApplicationDataPayload>(*decoded).bytes;
  EXPECT_TRUE(data.is_borrowed());
  // Equal addresses prove the view is the payload itself; equal contents would also pass for a
  // copy.
  EXPECT_EQ(data.view().data(), payload.data());
}

// The payload here is a whole handshake message: a type byte, a u24 body length, then the body.
// The expected value covers just the parsed body, because check_handshake_cases tests the raw
// bytes separately.
struct HandshakeCase {
  std::string_view name;
  ProtocolVersion version;
  Bytes payload;
  Decoded<HandshakeMessagePayload> expected;
};

// Runs each row through decode_tls_message as handshake content. A failed ASSERT returns from this
// helper, so the remaining rows of that table are skipped while the calling test carries on.
void check_handshake_cases(const std::vector<HandshakeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_tls_message(ContentType::Handshake, c.version, c.payload);
    // The row's error sits in a Decoded<HandshakeMessagePayload>, but the decoder returns a
    // Decoded<MessageBody>. Passing the bare error through fail() lets the two be compared.
    if (!c.expected) {
      EXPECT_EQ(decoded, fail(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().debug();
    // get_if gives null for another alternative, so a wrong body kind becomes a test failure here
    // instead of an exception.
    const auto* message = std::get_if<HandshakeMessage>(&*decoded);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->payload, *c.expected);
    // The transcript hashes the message exactly as it was received.
    EXPECT_TRUE(message->encoded.is_borrowed());
    // Address and size together pin the view to the full input. For {0x0E, 0, 0, 0, 0xFF} the
    // declared body is empty, yet encoded must still span five bytes.
    EXPECT_EQ(message->encoded.view().data(), c.payload.data());
    EXPECT_EQ(message->encoded.view().size(), c.payload.size());
  }
}

// Covers the four-byte header and the bodies whose form does not depend on the version. {0x0E, 0,
// 0, 5, 0} declares five body bytes and has one, so it is too short. {24, 0, 0, 2, 1, 0} declares
// two, KeyUpdate reads one, and the other is reported as trailing data.
TEST(DecodeTlsMessage, HandshakeFramingAndFixedBodies) {
  // Unexpected bodies are treated differently by type. ServerHelloDone and EndOfEarlyData fail
  // under their own names, while a HelloRequest with a body falls back to UnknownHandshakePayload.
  // Types 6 and 254 are refused outright, but 3 and 7 are kept as unknown with their bytes.
  check_handshake_cases({
      {"empty", V::TLSv1_2, {}, fail(InvalidMessage::missing_data("HandshakeType"))},
      {"no length", V::TLSv1_2, {0x0E, 0}, fail(InvalidMessage::missing_data("u24"))},
      {"length beyond payload", V::TLSv1_2, {0x0E, 0, 0, 5, 0}, fail(K::MessageTooShort)},
      {"server hello done", V::TLSv1_2, {0x0E, 0, 0, 0}, ServerHelloDonePayload{}},
      {"server hello done with body",
       V::TLSv1_2,
       {0x0E, 0, 0, 1, 0},
       fail(InvalidMessage::trailing_data("ServerHelloDone"))},
      {"bytes after the declared body are not examined",
       V::TLSv1_2,
       {0x0E, 0, 0, 0, 0xFF},
       ServerHelloDonePayload{}},
      {"end of early data with body",
       V::TLSv1_3,
       {5, 0, 0, 1, 0},
       fail(InvalidMessage::trailing_data("EndOfEarlyData"))},
      {"hello request", V::TLSv1_2, {0, 0, 0, 0}, HelloRequestPayload{}},
      {"hello request with body",
       V::TLSv1_2,
       {0, 0, 0, 1, 7},
       UnknownHandshakePayload{HandshakeType::HelloRequest, OpaqueBytes::owned({7})}},
      {"hello retry request type",
       V::TLSv1_3,
       {6, 0, 0, 0},
       fail(InvalidMessage::unexpected_message("HelloRetryRequest"))},
      {"message hash type",
       V::TLSv1_3,
       {254, 0, 0, 1, 0},
       fail(InvalidMessage::unexpected_message("MessageHash"))},
      {"unnamed type 7",
       V::TLSv1_3,
       {7, 0, 0, 2, 0xAA, 0xBB},
       UnknownHandshakePayload{HandshakeType{7}, OpaqueBytes::owned({0xAA, 0xBB})}},
      {"hello verify request",
       V::TLSv1_2,
       {3, 0, 0, 1, 9},
       UnknownHandshakePayload{HandshakeType::HelloVerifyRequest, OpaqueBytes::owned({9})}},
      {"key update unknown request kept",
       V::TLSv1_3,
       {24, 0, 0, 1, 7},
       KeyUpdatePayload{KeyUpdateRequest{7}}},
      {"key update empty",
       V::TLSv1_3,
       {24, 0, 0, 0},
       fail(InvalidMessage::missing_data("KeyUpdateRequest"))},
      {"key update with a byte left over",
       V::TLSv1_3,
       {24, 0, 0, 2, 1, 0},
       fail(InvalidMessage::trailing_data("HandshakeMessagePayload"))},
      {"certificate verify with empty signature",
       V::TLSv1_3,
       {15, 0, 0, 4, 0x08, 0x04, 0, 0},
       CertificateVerifyPayload{{SignatureScheme::RSA_PSS_SHA256, {}}}},
      {"finished",
       V::TLSv1_3,
       {20, 0, 0, 3, 1, 2, 3},
       FinishedPayload{OpaqueBytes::owned({1, 2, 3})}},
      {"server key exchange kept raw",
       V::TLSv1_2,
       {12, 0, 0, 2, 3, 0},
       ServerKeyExchangePayload{OpaqueBytes::owned({3, 0})}},
  });
}

// Handshake types 11, 13 and 4 each have two wire forms, and the version argument alone picks the
// reader. The crossed rows feed one form to the other reader to show that the choice takes effect.
TEST(DecodeTlsMessage, VersionSelectsTheBodyForm) {
  const Bytes tls12_chain = {11, 0, 0, 3, 0, 0, 0};
  // The body is an empty context followed by a u24 list length of zero. Read as TLS 1.2, the first
  // three zeros make an empty chain and the fourth is left over, hence the trailing data error.
  const Bytes tls13_certificate = {11, 0, 0, 4, 0, 0, 0, 0};
  // As TLS 1.2 the body is one type, one scheme and no names. As TLS 1.3, the leading 1 is a
  // context length, the next byte is the context, and {0, 2} is a two-byte extension block. That
  // block holds the code 0x0403 and nothing more, so the extension's u16 length is missing.
  const Bytes tls12_request = {13, 0, 0, 8, 1, 1, 0, 2, 0x04, 0x03, 0, 0};
  const Bytes tls13_request = {13, 0, 0, 3, 0, 0, 0};
  // Lifetime 100 and an empty ticket. The TLS 1.3 reader takes the lifetime, then wants a
  // four-byte age_add and finds two bytes.
  const Bytes tls12_ticket = {4, 0, 0, 6, 0, 0, 0, 100, 0, 0};
  // The 14 body bytes are lifetime (4), age_add (4), an empty nonce (1), a one-byte ticket with
  // its u16 length (3) and an empty extension block (2).
  const Bytes tls13_ticket = {4, 0, 0, 14, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 1, 0xAA, 0, 0};
  const Tls12CertificateRequestPayload request12{
      {ClientCertificateType::RSASign}, {SignatureScheme::ECDSA_NISTP256_SHA256}, {}};
  const Tls13NewSessionTicketPayload ticket13{
      100, 1, {}, std::make_shared<const Bytes>(Bytes{0xAA}), {}};
  check_handshake_cases({
      {"certificate tls12", V::TLSv1_2, tls12_chain, Tls12CertificateChain{}},
      {"certificate tls13", V::TLSv1_3, tls13_certificate, Tls13CertificatePayload{}},
      {"tls13 certificate read as tls12", V::TLSv1_2, tls13_certificate,
       fail(InvalidMessage::trailing_data("HandshakeMessagePayload"))},
      {"certificate any other version is tls12", V::TLSv1_0, tls12_chain, Tls12CertificateChain{}},
      {"certificate request tls12", V::TLSv1_2, tls12_request, request12},
      {"certificate request tls13", V::TLSv1_3, tls13_request, Tls13CertificateRequestPayload{}},
      {"tls12 certificate request read as tls13", V::TLSv1_3, tls12_request,
       fail(InvalidMessage::missing_data("u16"))},
      {"ticket tls12", V::TLSv1_2, tls12_ticket,
       Tls12NewSessionTicketPayload{100, std::make_shared<const Bytes>()}},
      {"ticket tls13", V::TLSv1_3, tls13_ticket, ticket13},
      {"tls12 ticket read as tls13", V::TLSv1_3, tls12_ticket,
       fail(InvalidMessage::missing_data("u32"))},
  });
}

// ServerHello and HelloRetryRequest share type 2 and the same opening fields. The random decides
// which reader runs, so these messages differ in that field before they differ in length.
TEST(DecodeTlsMessage, ServerHelloOrHelloRetryRequestByRandom) {
  Random random{};
  random.fill(0x11);
  const Bytes tail = {0, 0x13, 0x01, 0};
  // The u24 length is 2 for the version, 32 for the random and 4 for the tail, which makes 38. The
  // retry form adds a two-byte empty extension block for 40.
  const Bytes hello = cat({{2, 0, 0, 38, 3, 3}, to_vec(random), tail});
  const Bytes retry = cat({{2, 0, 0, 40, 3, 3}, to_vec(kHelloRetryRequestRandom), tail, {0, 0}});
  Bytes retry_long = retry;
  // Byte 3 is the low byte of the u24 length. It has to rise to 41 along with the added byte;
  // otherwise that byte would lie outside the declared body and go unexamined.
  retry_long[3] = 41;
  retry_long.push_back(0);

  ServerHelloPayload server_hello;
  server_hello.random = random;
  server_hello.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;
  HelloRetryRequest hrr;
  hrr.cipher_suite = CipherSuite::TLS13_AES_128_GCM_SHA256;

  check_handshake_cases({
      {"server hello", V::TLSv1_2, hello, server_hello},
      {"hello retry request", V::TLSv1_2, retry, hrr},
      {"hello retry request with a byte left over", V::TLSv1_3, retry_long,
       fail(InvalidMessage::trailing_data("HandshakeMessagePayload"))},
      {"short random",
       V::TLSv1_2,
       {2, 0, 0, 4, 3, 3, 1, 2},
       fail(InvalidMessage::missing_data("Random"))},
  });
}

// Each instance is a plain function, so the table below can store is<T> as a function pointer
// without a capturing lambda.
template <class T>
bool is(const HandshakeMessagePayload& payload) {
  return std::holds_alternative<T>(payload);
}

// Messages real peers sent, each with the version it arrived under.
TEST(DecodeTlsMessage, RealPeerMessagesTakeTheirForm) {
  struct Case {
    std::string_view file;
    ProtocolVersion version;
    bool (*form)(const HandshakeMessagePayload&);
  };
  // The hello rows pass TLSv1_2 even for TLS 1.3 handshakes, since the type byte and the random
  // settle their form. The certificate, request and ticket rows need the matching version.
  const std::vector<Case> cases = {
      {"client_hello.openssl.bin", V::TLSv1_2, is<ClientHelloPayload>},
      {"server_hello.tls13.gnutls.bin", V::TLSv1_2, is<ServerHelloPayload>},
      {"hello_retry_request.openssl.bin", V::TLSv1_2, is<HelloRetryRequest>},
      {"encrypted_extensions.openssl.bin", V::TLSv1_3, is<EncryptedExtensionsPayload>},
      {"certificate.tls13.ocsp.openssl.bin", V::TLSv1_3, is<Tls13CertificatePayload>},
      {"certificate_request.tls13.openssl.bin", V::TLSv1_3, is<Tls13CertificateRequestPayload>},
      {"certificate_verify.tls13.gnutls.bin", V::TLSv1_3, is<CertificateVerifyPayload>},
      {"finished.tls13.openssl.bin", V::TLSv1_3, is<FinishedPayload>},
      {"new_session_ticket.tls13.gnutls.bin", V::TLSv1_3, is<Tls13NewSessionTicketPayload>},
      {"certificate.tls12.openssl.bin", V::TLSv1_2, is<Tls12CertificateChain>},
      {"certificate_status.tls12.openssl.bin", V::TLSv1_2, is<CertificateStatusPayload>},
      {"server_key_exchange.ecdhe.tls12.openssl.bin", V::TLSv1_2, is<ServerKeyExchangePayload>},
      {"certificate_request.tls12.openssl.bin", V::TLSv1_2, is<Tls12CertificateRequestPayload>},
      {"server_hello_done.tls12.openssl.bin", V::TLSv1_2, is<ServerHelloDonePayload>},
      {"new_session_ticket.tls12.openssl.bin", V::TLSv1_2, is<Tls12NewSessionTicketPayload>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // This buffer must stay alive through the encoding below, because the decoded message keeps a
    // view of it.
    const Bytes payload = read_fixture(c.file);
    auto decoded = decode_tls_message(ContentType::Handshake, c.version, payload);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const auto& message = std::get<HandshakeMessage>(*decoded);
    EXPECT_TRUE(c.form(message.payload));
    Bytes out;
    encode_message_body(*decoded, out);
    // Encoding has to give back the peer's bytes exactly, whatever the parsed body dropped or
    // normalised.
    EXPECT_EQ(out, payload);
  }
}

// The parameters are what precedes the signature: curve type, group, and the
// u8-prefixed point.
TEST(DecodeServerKxParams, RealPeerEcdheParameters) {
  for (std::string_view file : {"server_key_exchange.ecdhe.tls12.openssl.bin",
                                "server_key_exchange.ecdhe.tls12.gnutls.bin"}) {
    SCOPED_TRACE(file);
    const Bytes message = read_fixture(file);
    // Guards the read of message[7], the point length, and ensures there is something after it.
    ASSERT_GT(message.size(), 8u);
    // Skips the four-byte header. The parameters are curve type (1), group (2), point length (1)
    // and the point, so their size is 4 plus message[7]: 36 bytes for a 32-byte X25519 key.
    const ByteSpan params = ByteSpan(message).subspan(4, 4 + message[7]);
    auto decoded = decode_server_kx_params(KeyExchangeAlgorithm::ECDHE, params);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const auto& ecdh = std::get<ServerEcdhParams>(*decoded);
    EXPECT_EQ(ecdh.named_group, NamedGroup::X25519);
    EXPECT_EQ(ecdh.public_key.size(), 32u);
    // With the signature still attached the parameters do not end where the
    // bytes do.
    EXPECT_EQ(decode_server_kx_params(KeyExchangeAlgorithm::ECDHE, ByteSpan(message).subspan(4)),
              fail(InvalidMessage::Kind::InvalidDhParams));
  }
}

// The parameters must use up their input, and a leftover byte is InvalidDhParams for ECDHE as well
// as DHE.
TEST(DecodeServerKxParams, ParametersAndTrailingBytes) {
  struct Case {
    std::string_view name;
    KeyExchangeAlgorithm algorithm;
    Bytes params;
    Decoded<ServerKxParams> expected;
  };
  const ServerEcdhParams ecdh{ECCurveType::NamedCurve, NamedGroup::X25519, {0xAB, 0xCD}};
  // {1} fails on the curve type before the absent group is looked at. The two-byte X25519 point
  // decodes, so its length is not matched to the group here. A DHE row holds three u16-prefixed
  // values: 0x17, 2 and 5.
  const std::vector<Case> cases = {
      {"ecdhe", KeyExchangeAlgorithm::ECDHE, {3, 0, 0x1D, 2, 0xAB, 0xCD}, ecdh},
      {"ecdhe explicit curve", KeyExchangeAlgorithm::ECDHE, {1}, fail(K::UnsupportedCurveType)},
      {"ecdhe no curve type",
       KeyExchangeAlgorithm::ECDHE,
       {},
       fail(InvalidMessage::missing_data("ECCurveType"))},
      {"ecdhe empty public value",
       KeyExchangeAlgorithm::ECDHE,
       {3, 0, 0x1D, 0},
       fail(K::IllegalEmptyValue)},
      {"ecdhe trailing byte",
       KeyExchangeAlgorithm::ECDHE,
       {3, 0, 0x1D, 2, 0xAB, 0xCD, 0},
       fail(K::InvalidDhParams)},
      {"dhe",
       KeyExchangeAlgorithm::DHE,
       {0, 1, 0x17, 0, 1, 2, 0, 1, 5},
       ServerDhParams{{0x17}, {2}, {5}}},
      {"dhe trailing byte",
       KeyExchangeAlgorithm::DHE,
       {0, 1, 0x17, 0, 1, 2, 0, 1, 5, 0},
       fail(K::InvalidDhParams)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_server_kx_params(c.algorithm, c.params), c.expected);
  }
}

TEST(EncodeMessageBody, EachBodyKind) {
  struct Case {
    std::string_view name;
    MessageBody body;
    Bytes expected;
  };
  // HandshakeBytes are written unchanged, whereas handshake_message_body adds the header itself: a
  // KeyUpdate becomes type 24, length 1, then the request byte 1.
  const std::vector<Case> cases = {
      {"fatal handshake_failure",
       AlertMessagePayload{AlertLevel::Fatal, AlertDescription::HandshakeFailure},
       {0x02, 0x28}},
      {"unknown level and description",
       AlertMessagePayload{AlertLevel{3}, AlertDescription{250}},
       {3, 250}},
      {"change cipher spec", ChangeCipherSpecPayload{}, {0x01}},
      {"joined handshake bytes", HandshakeBytes{OpaqueBytes::owned({14, 0, 0, 0})}, {14, 0, 0, 0}},
      {"application data", ApplicationDataPayload{OpaqueBytes::owned({1, 2})}, {1, 2}},
      {"built server hello done", handshake_message_body(ServerHelloDonePayload{}), {14, 0, 0, 0}},
      {"built key update",
       handshake_message_body(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}),
       {24, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a byte already present shows that the encoder appends to the buffer and does
    // not clear it.
    Bytes out = {0xEE};
    encode_message_body(c.body, out);
    EXPECT_EQ(out, cat({{0xEE}, c.expected}));
  }
}

TEST(EncodeMessageBody, DecodedHandshakeEncodesAsReceived) {
  const Bytes payload = {20, 0, 0, 3, 7, 8, 9};
  auto decoded = decode_tls_message(ContentType::Handshake, V::TLSv1_3, payload);
  ASSERT_TRUE(decoded);
  Bytes out;
  encode_message_body(*decoded, out);
  EXPECT_EQ(out, payload);
}

// "abc" split over the buffered and the hashed part, with bodies between them
// that the transcript must skip.
TEST(Transcript, HashesHandshakeBytesAndKeepsThemOnlyForClientAuth) {
  struct Case {
    std::string_view name;
    HashAlgorithm algorithm;
    bool client_auth;
    std::string_view digest;
  };
  // Both digests are of the three bytes "abc", so one extra or missing byte changes them. The
  // SHA-384 value is two adjacent literals that join into one string.
  const std::vector<Case> cases = {
      {"sha256", HashAlgorithm::Sha256, false,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384 with client auth", HashAlgorithm::Sha384, true,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
       "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
  };
  // These go in once while the transcript is buffered and again while it is hashing, because each
  // stage has its own filter.
  const MessageBody skipped[] = {
      AlertMessagePayload{AlertLevel::Warning, AlertDescription::CloseNotify},
      ChangeCipherSpecPayload{},
      ApplicationDataPayload{OpaqueBytes::owned({'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptBuffer buffer{{}, c.client_auth};
    transcript_buffer_add(buffer, HandshakeBytes{OpaqueBytes::owned({'a'})});
    for (const auto& body : skipped)
      transcript_buffer_add(buffer, body);
    // 'b' is not the encoding of a HelloRequest. The digest therefore matches only if the
    // transcript takes the message's stored bytes and does not encode its payload anew.
    transcript_buffer_add(buffer,
                          HandshakeMessage{HelloRequestPayload{}, OpaqueBytes::owned({'b'})});

    // The buffer collects bytes before an algorithm is chosen. This call moves it into the hash,
    // so buffer is not used again.
    TranscriptHash hash = transcript_begin_hash(std::move(buffer), c.algorithm);
    for (const auto& body : skipped)
      transcript_hash_add(hash, body);
    transcript_hash_add(hash, HandshakeBytes{OpaqueBytes::owned({'c'})});

    EXPECT_EQ(to_vec(hash.current_hash().view()), hex(c.digest));
    if (c.client_auth) {
      ASSERT_TRUE(hash.client_auth_messages);
      // The kept copy spans both stages: 'a' and 'b' came from the buffer, and 'c' was added after
      // hashing began.
      EXPECT_EQ(*hash.client_auth_messages, (Bytes{'a', 'b', 'c'}));
    } else {
      EXPECT_FALSE(hash.client_auth_messages);
    }
  }
}

// Taking the current hash does not end the context, and a copy forks it.
TEST(Transcript, ContextGoesOnAfterCurrentAndCopiesFork) {
  const Bytes abc = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  HashContext context(HashAlgorithm::Sha256);
  context.update(base::as_bytes("ab"));
  // Saved so that the check below can tell whether work on the fork changed the original context.
  const HashOutput ab = context.current();
  HashContext fork = context;
  fork.update(base::as_bytes("c"));
  EXPECT_EQ(to_vec(fork.current().view()), abc);
  // The fork has taken "c" by now. The same result as before shows that the two share no state and
  // that current() can be called repeatedly.
  EXPECT_EQ(context.current(), ab);
  context.update(base::as_bytes("c"));
  EXPECT_EQ(to_vec(context.current().view()), abc);
}

}  // namespace
}  // namespace tarnix::tls
