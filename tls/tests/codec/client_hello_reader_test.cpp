// Reading a received ClientHello: the fixed fields, every extension the record
// has a field for, the block rules (duplicates, trailing bytes, the pre-shared
// key last), the server-name classification, and that the decoded record owns
// its bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/codec/client_hello.hpp"
#include "tls/codec/server_name.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using K = InvalidMessage::Kind;
using T = ExtensionType;

// A server_name body with one host_name entry.
Bytes host_name_list(const Bytes& name) {
  // The inner prefix carries the name's length and the outer one the list's. "example.com" has 11
  // bytes, so the entry is 00 00 0b plus the name, 14 bytes, and the list length in front of it is
  // 00 0e.
  return u16_prefixed(cat({{0x00}, u16_prefixed(name)}));
}

// TLS 1.2 legacy version, a random of 0x11 bytes, an empty session id, one
// suite and the null compression: everything before the extensions.
const Bytes kFixedFields = cat({
    {0x03, 0x03},
    Bytes(32, 0x11),
    {0x00},
    {0x00, 0x02, 0x13, 0x01},
    {0x01, 0x00},
});

// Leftover bytes are reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. After a decoding error the rest is not looked at. The result may
// point into the input, so the caller has to keep the input alive while using it.
Decoded<ClientExtensions> read_block(const Bytes& input) {
  WireReader r(input);
  auto out = read_client_extensions(r);
  if (out && r.any_left()) ADD_FAILURE() << "the block left " << r.left() << " bytes";
  return out;
}

// The table cuts or extends a small hello at one place per case. The hello after the table has a
// distinct value in each fixed field and checks what was decoded.
TEST(ClientHelloReader, FixedFields) {
  struct Case {
    std::string_view name;
    Bytes body;
    std::optional<InvalidMessage> error;  // none: decodes
  };
  // After the compressions, one zero byte is half a block length, two are an empty block, and a
  // third is left over. The 33-byte session id is supplied whole, so the limit of 32 is what
  // fails, while the id that declares 5 bytes and has 2 runs out of input. A suite list of 3 bytes
  // gives 0x1301 and then half a suite.
  const std::vector<Case> cases = {
      {"ends after the compressions", kFixedFields, std::nullopt},
      {"empty extension block", cat({kFixedFields, {0, 0}}), std::nullopt},
      {"one byte after the compressions", cat({kFixedFields, {0}}),
       InvalidMessage::missing_data("u16")},
      {"byte after the extension block", cat({kFixedFields, {0, 0, 0}}),
       InvalidMessage::trailing_data("ClientHelloPayload")},
      {"extension block longer than the body", cat({kFixedFields, {0, 4, 0}}), K::MessageTooShort},
      {"no version", {0x03}, InvalidMessage::missing_data("ProtocolVersion")},
      {"random cut off", cat({{3, 3}, Bytes(31, 0)}), InvalidMessage::missing_data("Random")},
      {"session id of 33 bytes", cat({{3, 3}, Bytes(32, 0), {33}, Bytes(33, 0)}),
       InvalidMessage::trailing_data("SessionID")},
      {"session id cut off", cat({{3, 3}, Bytes(32, 0), {5, 1, 2}}),
       InvalidMessage::missing_data("SessionID")},
      {"no cipher suites", cat({{3, 3}, Bytes(32, 0), {0}, {0, 0}}),
       InvalidMessage::illegal_empty_list("CipherSuites")},
      {"odd cipher-suite bytes", cat({{3, 3}, Bytes(32, 0), {0}, {0, 3, 0x13, 0x01, 0x13}, {1, 0}}),
       InvalidMessage::missing_data("CipherSuite")},
      {"no compressions", cat({{3, 3}, Bytes(32, 0), {0}, {0, 2, 0x13, 0x01}, {0}}),
       InvalidMessage::illegal_empty_list("Compressions")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.body);
    auto hello = read_client_hello(r);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run. It has to come
      // before error(), which is only meaningful when decoding failed.
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error(), *c.error) << hello.error().debug();
    } else {
      ASSERT_TRUE(hello) << hello.error().debug();
      // A hello that stops after the compressions and one with an empty block decode alike: both
      // give extensions in their default state.
      EXPECT_EQ(hello->extensions, ClientExtensions{});
    }
  }

  // The bytes count from 0 to 31, so a shifted or reordered copy would not compare equal. 32 is
  // also the longest id accepted, one below the refused case in the table.
  Bytes session_id(32);
  for (std::size_t i = 0; i < session_id.size(); ++i)
    session_id[i] = static_cast<std::uint8_t>(i);
  // The suite list declares 4 bytes, which are 0x1302 and 0x00ab, and the compression list 2
  // bytes, which are 0 and 0x40. The body ends there, without an extension block.
  const Bytes body = cat({{0x03, 0x01},
                          Bytes(32, 0x22),
                          {32},
                          session_id,
                          {0x00, 0x04, 0x13, 0x02, 0x00, 0xab},
                          {0x02, 0x00, 0x40}});
  WireReader r(body);
  auto hello = read_client_hello(r);
  ASSERT_TRUE(hello) << hello.error().debug();
  EXPECT_EQ(hello->client_version, ProtocolVersion::TLSv1_0);
  Random random;
  random.fill(0x22);
  EXPECT_EQ(hello->random, random);
  EXPECT_EQ(hello->session_id, SessionId::from(session_id));
  // Both lists keep the order of the wire, and the second suite is held by its number.
  EXPECT_EQ(hello->cipher_suites,
            (std::vector{CipherSuite::TLS13_AES_256_GCM_SHA384, CipherSuite{0x00ab}}));
  EXPECT_EQ(hello->compression_methods, (std::vector{Compression::Null, Compression::LSZ}));
}

// Whole ClientExtensions values are compared, so a case fails when its own field is wrong and also
// when decoding sets a field it should have left alone.
TEST(ClientHelloReader, ExtensionFields) {
  struct Case {
    std::string_view name;
    // Type, length and body of the extension, without the length of the block, which the loop puts
    // in front.
    Bytes extension;
    // Changes a default ClientExtensions into the value the bytes should decode to.
    std::function<void(ClientExtensions&)> expect;
  };
  // The key_share case captures this by reference, so it has to outlive the table. Its two bytes
  // are the ones at the end of that case's input.
  const Bytes key = {0xaa, 0xbb};
  const std::vector<Case> cases =
      {
          {"server_name", ext(T::ServerName, host_name_list(text_bytes("example.com"))),
           [](auto& x) {
             x.server_name = {ServerNameValue::Kind::DnsName, "example.com"};
           }},
          {"status_request ocsp",
           ext(T::StatusRequest, {0x01, 0x00, 0x04, 0x00, 0x02, 0xab, 0xcd, 0x00, 0x01, 0xee}),
           [](auto& x) {
             // After type 1 come two lists with 16-bit lengths: 00 04 covers one responder id, 00
             // 02 ab cd, and 00 01 covers the extension byte ee. The inner length is not part of
             // the decoded id.
             x.status_request = OcspStatusRequest{{{0xab, 0xcd}}, {0xee}};
           }},
          {"status_request of another type", ext(T::StatusRequest, {0x02, 1, 2, 3, 4, 5}),
           [](auto& x) {
             // For a type other than 1 the rest of the body is kept as it came, with no structure
             // expected in it.
             x.status_request = OtherStatusRequest{CertificateStatusType{2}, {1, 2, 3, 4, 5}};
           }},
          {"supported_groups", ext(T::EllipticCurves, {0x00, 0x04, 0x00, 0x1d, 0x00, 0x16}),
           [](auto& x) {
             // The length 4 counts bytes, not groups: 0x001d is X25519 and 0x0016 is kept by its
             // number.
             x.supported_groups = {{NamedGroup::X25519, NamedGroup{0x16}}};
           }},
          {"ec_point_formats with uncompressed", ext(T::ECPointFormats, {0x02, 0x01, 0x00}),
           [](auto& x) { x.ec_point_formats = EcPointFormatsValue{true}; }},
          {"ec_point_formats without uncompressed", ext(T::ECPointFormats, {0x01, 0x02}),
           [](auto& x) { x.ec_point_formats = EcPointFormatsValue{false}; }},
          {"signature_algorithms", ext(T::SignatureAlgorithms, {0x00, 0x02, 0x08, 0x07}),
           [](auto& x) { x.signature_algorithms = {{SignatureScheme::ED25519}}; }},
          {"alpn",
           ext(T::ALProtocolNegotiation,
               cat({{0x00, 0x06, 0x02}, text_bytes("h2"), {0x02}, text_bytes("h3")})),
           [](auto& x) {
             // The list length 6 is twice 1 + 2: a one-byte length and two bytes of name for each
             // protocol.
             x.application_layer_protocol_negotiation = {{text_bytes("h2"), text_bytes("h3")}};
           }},
          {"client_certificate_type", ext(T::ClientCertificateType, {0x02, 0x02, 0x01}),
           [](auto& x) {
             // The code 2 is RawPublicKey. The code 1 stays in the list as a plain value, in its
             // place.
             x.client_certificate_type = {{CertificateType::RawPublicKey, CertificateType{1}}};
           }},
          {"server_certificate_type", ext(T::ServerCertificateType, {0x01, 0x00}),
           [](auto& x) { x.server_certificate_type = {{CertificateType::X509}}; }},
          {"extended_master_secret", ext(T::ExtendedMasterSecret, {}),
           [](auto& x) { x.extended_master_secret = true; }},
          {"compress_certificate", ext(T::CompressCertificate, {0x04, 0x00, 0x02, 0x00, 0x09}),
           [](auto& x) {
             // The one-byte length counts bytes, so 4 means two 16-bit codes: 2 is Brotli and 9 is
             // kept by its number.
             x.compress_certificate = {
                 {CertificateCompressionAlgorithm::Brotli, CertificateCompressionAlgorithm{9}}};
           }},
          {"session_ticket request", ext(T::SessionTicket, {}),
           [](auto& x) { x.session_ticket = SessionTicketOffer{}; }},
          {"session_ticket offer", ext(T::SessionTicket, {7, 8, 9}),
           [](auto& x) {
             // The ticket is the whole body, with no length of its own inside. That is why an
             // empty body can be told apart as a request, the default SessionTicketOffer of the
             // case before.
             x.session_ticket = SessionTicketOffer{SessionTicketOffer::Kind::Offer, {7, 8, 9}};
           }},
          {"pre_shared_key",
           ext(T::PreSharedKey, {0x00, 0x07, 0x00, 0x01, 0x5a, 0x01, 0x02, 0x03, 0x04, 0x00, 0x03,
                                 0x02, 0xb1, 0xb2}),
           [](auto& x) {
             // The identity list has 7 bytes: 2 of length, the identity 5a and a 4-byte number,
             // read high byte first as 0x01020304. The binder list has 3: a one-byte length and b1
             // b2.
             x.pre_shared_key = PskOffer{{{{0x5a}, 0x01020304}}, {{0xb1, 0xb2}}};
           }},
          {"early_data", ext(T::EarlyData, {}), [](auto& x) { x.early_data = true; }},
          {"supported_versions with an unknown version",
           ext(T::SupportedVersions, {0x04, 0x7f, 0x1c, 0x03, 0x04}),
           [](auto& x) {
             // The first flag stands for 0x0303 and the second for 0x0304. The unknown 0x7f1c sets
             // neither and is no error, so a client may offer versions this code does not know.
             x.supported_versions = OfferedVersions{false, true};
           }},
          {"supported_versions with both",
           ext(T::SupportedVersions, {0x04, 0x03, 0x03, 0x03, 0x04}),
           [](auto& x) {
             x.supported_versions = OfferedVersions{true, true};
           }},
          {"cookie", ext(T::Cookie, {0x00, 0x02, 0xc0, 0x0c}),
           [](auto& x) {
             // The value holds the two bytes without their 16-bit length.
             x.cookie = Bytes{0xc0, 0x0c};
           }},
          {"psk_key_exchange_modes with an unknown mode",
           ext(T::PSKKeyExchangeModes, {0x02, 0x07, 0x01}),
           [](auto& x) {
             // Mode 1 sets the second flag. Mode 7 is passed over, and no trace of it is left in
             // the value.
             x.psk_key_exchange_modes = OfferedPskModes{false, true};
           }},
          {"certificate_authorities",
           ext(T::CertificateAuthorities, {0x00, 0x03, 0x00, 0x01, 0x30}),
           [](auto& x) { x.certificate_authorities = {{{0x30}}}; }},
          {"key_share", ext(T::KeyShare, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x02, 0xaa, 0xbb}),
           [&](auto& x) {
             // The list length 6 is group 2, key length 2 and key 2. In the next case the length
             // is 0, and the field is then present with an empty list, which is not the same as an
             // absent field; hence the emplace().
             x.key_share = {{KeyShareItem{NamedGroup::X25519, key}}};
           }},
          {"empty key_share", ext(T::KeyShare, {0x00, 0x00}),
           [](auto& x) { x.key_share.emplace(); }},
          {"quic_transport_parameters", ext(T::TransportParameters, {1, 2, 3}),
           [](auto& x) {
             // The decoded value borrows from the input while this one owns its bytes, so the two
             // can be equal only because the content is compared. The body has no inner length.
             x.quic_transport_parameters = OpaqueBytes::owned({1, 2, 3});
           }},
          {"ticket_request", ext(T::TicketRequest, {0x02, 0x05}),
           [](auto& x) {
             // Two single bytes in wire order, with no length before them.
             x.ticket_request = TicketRequestValue{2, 5};
           }},
          {"renegotiation_info", ext(T::RenegotiationInfo, {0x00}),
           [](auto& x) { x.renegotiation_info = Bytes{}; }},
          {"quic_transport_parameters_draft", ext(T::TransportParametersDraft, {}),
           [](auto& x) { x.quic_transport_parameters_draft = OpaqueBytes::owned({}); }},
          {"encrypted_client_hello outer",
           ext(T::EncryptedClientHello,
               {0x00, 0x00, 0x01, 0x00, 0x03, 0x2a, 0x00, 0x00, 0x00, 0x02, 0xe1, 0xe2}),
           [](auto& x) {
             // The leading 00 marks the outer form. Then come KDF 0x0001, AEAD 0x0003, config id
             // 0x2a, which is 42, an encapsulated key of length 0 and a payload of length 2. The
             // empty key is accepted here; an empty payload is refused in ExtensionBlockErrors.
             x.encrypted_client_hello = EchOuterPayload{
                 {HpkeKdf::HKDF_SHA256, HpkeAead::CHACHA20_POLY_1305}, 42, {}, {0xe1, 0xe2}};
           }},
          {"encrypted_client_hello inner", ext(T::EncryptedClientHello, {0x01}),
           [](auto& x) { x.encrypted_client_hello = EchInnerMarker{}; }},
          {"ech_outer_extensions",
           ext(T::EncryptedClientHelloOuterExtensions, {0x04, 0x00, 0x0a, 0xab, 0xcd}),
           [](auto& x) {
             // The length 4 counts bytes: 0x000a is EllipticCurves, and 0xabcd is kept by its
             // number.
             x.ech_outer_extensions = {{ExtensionType::EllipticCurves, ExtensionType{0xabcd}}};
           }},
          {"skipped types leave no field",
           cat({ext(T::Padding, {0, 0, 0}), ext(T::SignatureAlgorithmsCert, {0xff}),
                ext(0x1a1a, {}), ext(T::PostHandshakeAuth, {})}),
           [](auto&) {}},
      };
  // The last case puts four extensions of 7, 5, 4 and 4 bytes in one block of 20. Its
  // signature_algorithms_cert body, a lone ff, is no list at all, yet decoding succeeds, because
  // bodies of skipped types are not decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept alive: the QUIC parameters still point into it.
    const Bytes input = cat({u16(c.extension.size()), c.extension});
    auto read = read_block(input);
    ASSERT_TRUE(read) << read.error().debug();
    ClientExtensions expected;
    c.expect(expected);
    EXPECT_EQ(*read, expected);
  }
}

// Each block has one fault or two competing ones. With two, the expected error also fixes which
// check comes first.
TEST(ClientHelloReader, ExtensionBlockErrors) {
  struct Case {
    std::string_view name;
    // Includes the length of the block. Rows written as plain bytes do so to cut the block short
    // or give an extension a length it cannot have.
    Bytes block;
    InvalidMessage expected;
  };
  // This body has the layout of the pre_shared_key case in ExtensionFields, so only its place in
  // the block can fail. With a stray byte after it, the rule that it comes last is reported and
  // not the cut-off type that the byte would otherwise give.
  const Bytes psk =
      ext(T::PreSharedKey, {0x00, 0x07, 0x00, 0x01, 0x5a, 0, 0, 0, 0, 0x00, 0x02, 0x01, 0xb1});
  // duplicate_extension carries the type's number, such as 51 for KeyShare. The second cookie is
  // empty, which alone would be IllegalEmptyValue, so getting 44 shows that repeats are caught
  // first. Skipped and unknown types are tracked too, even with another extension in between. In
  // the elliptic-curves rows, a list length of 2 with 3 bytes after it leaves one over, and a list
  // length of 1 holds half a group.
  const std::vector<Case> cases = {
      {"type cut off", {0x00, 0x01, 0x00}, InvalidMessage::missing_data("ExtensionType")},
      {"body length cut off", {0x00, 0x03, 0x00, 0x2b, 0x00}, InvalidMessage::missing_data("u16")},
      {"body longer than the block",
       {0x00, 0x05, 0x00, 0x2b, 0x00, 0x09, 0x03},
       K::MessageTooShort},
      {"typed field twice", block({ext(T::KeyShare, {0, 0}), ext(T::KeyShare, {0, 0})}),
       InvalidMessage::duplicate_extension(51)},
      {"repeat refused before its body is read",
       block({ext(T::Cookie, {0, 1, 1}), ext(T::Cookie, {0, 0})}),
       InvalidMessage::duplicate_extension(44)},
      {"acknowledgement twice", block({ext(T::EarlyData, {}), ext(T::EarlyData, {})}),
       InvalidMessage::duplicate_extension(42)},
      {"signature_algorithms_cert twice",
       block({ext(T::SignatureAlgorithmsCert, {0, 2, 4, 3}), ext(T::SignatureAlgorithmsCert, {})}),
       InvalidMessage::duplicate_extension(50)},
      {"padding twice", block({ext(T::Padding, {}), ext(T::Padding, {0})}),
       InvalidMessage::duplicate_extension(21)},
      {"unknown code twice", block({ext(0x0a0a, {}), ext(T::Padding, {}), ext(0x0a0a, {})}),
       InvalidMessage::duplicate_extension(0x0a0a)},
      {"extended_master_secret with a body", block({ext(T::ExtendedMasterSecret, {0})}),
       InvalidMessage::trailing_data("Empty")},
      {"early_data with a body", block({ext(T::EarlyData, {0, 0})}),
       InvalidMessage::trailing_data("Empty")},
      {"typed body not used up", block({ext(T::EllipticCurves, {0, 2, 0, 0x1d, 0})}),
       InvalidMessage::trailing_data("ClientExtensions")},
      {"body shorter than its field", block({ext(T::EllipticCurves, {0, 1, 0})}),
       InvalidMessage::missing_data("NamedGroup")},
      {"pre_shared_key before another extension", block({psk, ext(T::Padding, {})}),
       K::PreSharedKeyIsNotFinalExtension},
      {"pre_shared_key before a stray byte", cat({u16(psk.size() + 1), psk, {0x00}}),
       K::PreSharedKeyIsNotFinalExtension},
      {"no psk identities", block({ext(T::PreSharedKey, {0, 0, 0, 2, 1, 0xb1})}),
       InvalidMessage::illegal_empty_list("PskIdentities")},
      {"encrypted_client_hello of type 2", block({ext(T::EncryptedClientHello, {0x02})}),
       K::InvalidContentType},
      {"inner encrypted_client_hello with a byte",
       block({ext(T::EncryptedClientHello, {0x01, 0x00})}),
       InvalidMessage::trailing_data("ClientExtensions")},
      {"empty encrypted_client_hello", block({ext(T::EncryptedClientHello, {})}),
       InvalidMessage::missing_data("EchClientHelloType")},
      {"outer payload without its payload",
       block({ext(T::EncryptedClientHello,
                  {0x00, 0x00, 0x01, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00})}),
       K::IllegalEmptyValue},
      {"empty cookie", block({ext(T::Cookie, {0, 0})}), K::IllegalEmptyValue},
      {"odd supported_versions", block({ext(T::SupportedVersions, {0x03, 0x03, 0x04, 0x03})}),
       InvalidMessage::missing_data("ProtocolVersion")},
      {"empty supported_versions", block({ext(T::SupportedVersions, {0x00})}),
       InvalidMessage::illegal_empty_list("ProtocolVersions")},
      {"empty psk_key_exchange_modes", block({ext(T::PSKKeyExchangeModes, {0x00})}),
       InvalidMessage::illegal_empty_list("PskKeyExchangeModes")},
      {"empty ec_point_formats", block({ext(T::ECPointFormats, {0x00})}),
       InvalidMessage::illegal_empty_list("ECPointFormats")},
      {"ticket_request of one byte", block({ext(T::TicketRequest, {0x01})}),
       InvalidMessage::missing_data("u8")},
      {"ticket_request of three bytes", block({ext(T::TicketRequest, {0x01, 0x02, 0x03})}),
       InvalidMessage::trailing_data("ClientExtensions")},
      {"empty status_request", block({ext(T::StatusRequest, {})}),
       InvalidMessage::missing_data("CertificateStatusType")},
      {"ocsp request without extensions", block({ext(T::StatusRequest, {0x01, 0x00, 0x00})}),
       InvalidMessage::missing_data("u16")},
      {"empty server-name list", block({ext(T::ServerName, {0x00, 0x00})}),
       InvalidMessage::illegal_empty_list("ServerNames")},
      {"empty host name", block({ext(T::ServerName, {0x00, 0x03, 0x00, 0x00, 0x00})}),
       K::IllegalEmptyValue},
      {"server-name list longer than the body",
       block({ext(T::ServerName, {0x00, 0x09, 0x00, 0x00, 0x01, 'a'})}), K::MessageTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_block(c.block);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.expected) << read.error().debug();
  }
}

// A host name that cannot be used is not a decoding error: it gives the value named invalid below,
// and the handshake code can decide about it. Only a second host name makes decoding fail.
TEST(ClientHelloReader, ServerNameClassification) {
  struct Case {
    std::string_view name;
    Bytes list;  // the server_name body
    // Holds either a value or a failure, so one comparison in the loop covers both outcomes.
    Decoded<ServerNameValue> expected;
  };
  // Unlike host_name_list, this takes the entry type as well and leaves out the length of the
  // list.
  auto entry = [](std::uint8_t type, const Bytes& name) {
    return cat({{type}, u16(name.size()), name});
  };
  // The parts are joined unchecked, so a part may also be a byte that forms no entry, like the ff
  // in the table.
  auto list = [](std::initializer_list<Bytes> entries) {
    Bytes body = cat(entries);
    return cat({u16(body.size()), body});
  };
  // A default ServerNameValue is the invalid kind.
  const ServerNameValue invalid{};
  // An address is recorded by its kind alone, without its text.
  const ServerNameValue ip{ServerNameValue::Kind::IpAddress, {}};
  // The name is expected as it was sent: upper-case letters and a final dot are not changed.
  auto dns = [](std::string name) { return ServerNameValue{ServerNameValue::Kind::DnsName, name}; };
  const std::vector<Case> cases = {
      {"DNS name", host_name_list(text_bytes("Example.COM")), dns("Example.COM")},
      {"DNS name with its final dot", host_name_list(text_bytes("example.com.")),
       dns("example.com.")},
      {"underscore label", host_name_list(text_bytes("_srv.example")), dns("_srv.example")},
      {"IPv4", host_name_list(text_bytes("192.0.2.1")), ip},
      {"IPv6", host_name_list(text_bytes("2001:db8::1")), ip},
      {"IPv4-mapped IPv6", host_name_list(text_bytes("::ffff:192.0.2.1")), ip},
      {"three-part number", host_name_list(text_bytes("1.2.3")), invalid},
      {"address followed by a NUL",
       host_name_list(cat({text_bytes("1.2.3.4"), {0}, text_bytes("x")})), invalid},
      {"IPv6 with a zone", host_name_list(text_bytes("fe80::1%eth0")), invalid},
      {"space in a label", host_name_list(text_bytes("a b.example")), invalid},
      {"not UTF-8", host_name_list({0xff, 0xfe, 'a'}), invalid},
      {"first entry of another type",
       list({entry(1, {0xde, 0xad}), entry(0, text_bytes("example.com"))}), invalid},
      {"another type after a host name stops the list",
       list({entry(0, text_bytes("example.com")), entry(7, {}), {0xff}}), dns("example.com")},
      {"two host names",
       list({entry(0, text_bytes("a.example")), entry(0, text_bytes("b.example"))}),
       fail(K::InvalidServerName)},
      {"two host names, the first invalid",
       list({entry(0, text_bytes("a b")), entry(0, text_bytes("b.example"))}),
       fail(K::InvalidServerName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader r(c.list);
    EXPECT_EQ(read_server_name_value(r), c.expected);
  }
}

TEST(ServerName, DnsNameValidation) {
  // 63 bytes is the longest label accepted, and 64 is one too many.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 253 bytes: three labels of 63 and one of 61, joined by three dots.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // 3 * 63 + 61 + 3 = 253. The length cases below mean nothing if this is off, so the test stops
  // here.
  ASSERT_EQ(name253.size(), 253u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},
      {"example.com.", true},
      {"localhost", true},
      {"xn--bcher-kva.example", true},
      {"a-b_c.d9", true},
      {"1.2.3.4a", true},
      {label63 + ".com", true},
      {name253, true},
      {name253 + ".", true},
      {name253 + "a", false},
      {label64 + ".com", false},
      {"", false},
      {".", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com..", false},
      {"-example.com", false},
      {"example-.com", false},
      {"exa mple.com", false},
      {"exämple.com", false},
      {"1.2.3.4", false},
      {"example.123", false},
      {"123", false},
      {"::1", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_valid_dns_name(name), valid);
  }

  // At most one final dot is removed. The name is not validated, as the last line shows:
  // "example.com.." still ends in a dot afterwards.
  EXPECT_EQ(sni_host_name("example.com."), "example.com");
  EXPECT_EQ(sni_host_name("example.com"), "example.com");
  EXPECT_EQ(sni_host_name("example.com.."), "example.com.");
}

// read_client_extensions leaves the QUIC parameters pointing into its input, and read_client_hello
// turns them into owned copies. The test checks both sides of that contract.
TEST(ClientHelloReader, DecodedHelloOwnsItsBytes) {
  const Bytes body =
      cat({kFixedFields, block({ext(T::ServerName, host_name_list(text_bytes("example.com"))),
                                ext(T::TransportParameters, {0x01, 0x02}),
                                ext(T::TransportParametersDraft, {0x03})})});
  // The extensions alone still point into the message.
  {
    // Skipping the fixed fields puts the reader on the length of the extension block, where
    // read_client_extensions starts.
    WireReader r(ByteSpan(body).subspan(kFixedFields.size()));
    auto extensions = read_client_extensions(r);
    ASSERT_TRUE(extensions) << extensions.error().debug();
    EXPECT_TRUE(extensions->quic_transport_parameters->is_borrowed());
  }

  // A separate heap copy, so that the message can be freed while the decoded hello lives on.
  auto received = std::make_unique<Bytes>(body);
  WireReader r(*received);
  auto hello = read_client_hello(r);
  ASSERT_TRUE(hello) << hello.error().debug();
  // From here on r points to freed memory and must not be used. A field that still borrowed would
  // dangle as well, and the comparisons below would read through it.
  received.reset();
  const auto& x = hello->extensions;
  EXPECT_FALSE(x.quic_transport_parameters->is_borrowed());
  EXPECT_FALSE(x.quic_transport_parameters_draft->is_borrowed());
  // The flags above only say who owns the bytes. These comparisons check that the right bytes were
  // copied.
  EXPECT_EQ(*x.quic_transport_parameters, OpaqueBytes::owned({0x01, 0x02}));
  EXPECT_EQ(*x.quic_transport_parameters_draft, OpaqueBytes::owned({0x03}));
  EXPECT_EQ(x.server_name, (ServerNameValue{ServerNameValue::Kind::DnsName, "example.com"}));
}

// ClientHellos as openssl s_client and gnutls-cli sent them on loopback.
TEST(ClientHelloReader, RealPeers) {
  // Both offer TLS 1.2 and 1.3, name "localhost" and ask for h2 or http/1.1.
  for (std::string_view file : {"client_hello.openssl.bin", "client_hello.gnutls.bin"}) {
    SCOPED_TRACE(file);
    // The bytes go straight to read_client_hello, which begins with the version, so the body comes
    // without the handshake header.
    const auto body = fixture_body(file, HandshakeType::ClientHello);
    ASSERT_TRUE(body);
    WireReader r(*body);
    auto hello = read_client_hello(r);
    ASSERT_TRUE(hello) << hello.error().debug();
    // TLS 1.3 clients keep 1.2 in this field and announce 1.3 in supported_versions, which is
    // checked below.
    EXPECT_EQ(hello->client_version, ProtocolVersion::TLSv1_2);
    EXPECT_EQ(hello->compression_methods, std::vector{Compression::Null});
    const auto& x = hello->extensions;
    EXPECT_EQ(x.supported_versions, (OfferedVersions{true, true}));
    ASSERT_TRUE(x.key_share);
    ASSERT_FALSE(x.key_share->empty());
    // A client may send key shares only for groups it also lists in supported_groups. Looking up
    // each share ties the two separately decoded fields together.
    for (const auto& share : *x.key_share) {
      // Has to hold before the list is dereferenced in the next statement.
      ASSERT_TRUE(x.supported_groups);
      EXPECT_NE(std::ranges::find(*x.supported_groups, share.group), x.supported_groups->end())
          << debug_text(share.group);
    }
    EXPECT_EQ(x.server_name, (ServerNameValue{ServerNameValue::Kind::DnsName, "localhost"}));
    EXPECT_EQ(x.application_layer_protocol_negotiation,
              (std::vector{text_bytes("h2"), text_bytes("http/1.1")}));
    // Only presence is checked, not which schemes the client listed.
    EXPECT_TRUE(x.signature_algorithms);
  }
}

}  // namespace
}  // namespace tarnix::tls
