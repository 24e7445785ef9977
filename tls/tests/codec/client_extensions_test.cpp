// The ClientHello's extension block: the body of every extension, the seeded
// order with its fixed tail and the extensions that must close the block, and
// the field operations Encrypted Client Hello builds its inner hello with.

#include "tls/codec/client_extensions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using namespace tls::testing;
using E = ExtensionType;

// The set the client typically sends, without PSK and ECH.
ClientExtensions typical(std::uint16_t seed) {
  // Sets eleven extensions, which is why the plain seed cases below list eleven types. Fields left
  // alone stay absent.
  ClientExtensions e;
  e.server_name = ServerNameValue{ServerNameValue::Kind::DnsName, "example.com"};
  e.supported_groups = std::vector{NamedGroup::X25519, NamedGroup::secp256r1};
  e.ec_point_formats = EcPointFormatsValue{true};
  e.signature_algorithms = std::vector{SignatureScheme::ED25519};
  e.application_layer_protocol_negotiation = std::vector<Bytes>{text_bytes("h2")};
  e.extended_master_secret = true;
  // A default offer is still present: it asks for a ticket with an empty body, unlike an unset
  // field, which writes nothing.
  e.session_ticket = SessionTicketOffer{};
  e.supported_versions = OfferedVersions{true, true};
  e.psk_key_exchange_modes = OfferedPskModes{false, true};
  e.key_share = std::vector{KeyShareItem{NamedGroup::X25519, Bytes(32, 0x42)}};
  // Empty but present. It is written as a single zero length byte, so it must not be confused with
  // leaving the field unset.
  e.renegotiation_info = Bytes{};
  e.shuffle_seed = seed;
  return e;
}

// Adds two of the extensions that close the block. They are kept apart from typical so that the
// same seed can be tried with and without them.
void add_psk_and_ech(ClientExtensions& e) {
  // One identity, with 1234 as its ticket age field, and one 32-byte binder; TLS 1.3 pairs each
  // identity with a binder.
  e.pre_shared_key = PskOffer{{{text_bytes("ticket"), 1234}}, {Bytes(32, 0xbb)}};
  e.encrypted_client_hello = EchInnerMarker{};
}

TEST(ClientExtensionOrder, SeededShuffleFixedTailAndClosingExtensions) {
  struct Case {
    std::string_view name;
    std::uint16_t seed;
    bool psk_and_ech;
    bool outer_extensions;
    // Types taken out of the shuffle and placed after it in exactly this order.
    std::vector<ExtensionType> fixed_tail;
    std::vector<ExtensionType> expected;
  };
  // Cases with the same seed can be compared. Adding PSK and ECH to seed 0 leaves the first eleven
  // places unchanged, and moving KeyShare and SupportedVersions to the fixed tail leaves the other
  // nine in the same relative order. A type's place among the shuffled ones thus does not depend
  // on which others are there.
  const std::vector<Case> cases = {
      {"seed 0",
       0x0000,
       false,
       false,
       {},
       {E::ALProtocolNegotiation, E::RenegotiationInfo, E::SupportedVersions, E::ECPointFormats,
        E::EllipticCurves, E::ServerName, E::SignatureAlgorithms, E::SessionTicket,
        E::ExtendedMasterSecret, E::KeyShare, E::PSKKeyExchangeModes}},
      {"seed 0x1234",
       0x1234,
       false,
       false,
       {},
       {E::SessionTicket, E::KeyShare, E::EllipticCurves, E::ExtendedMasterSecret,
        E::RenegotiationInfo, E::ServerName, E::ALProtocolNegotiation, E::SupportedVersions,
        E::SignatureAlgorithms, E::PSKKeyExchangeModes, E::ECPointFormats}},
      {"seed 0 with psk and ech",
       0x0000,
       true,
       false,
       {},
       {E::ALProtocolNegotiation, E::RenegotiationInfo, E::SupportedVersions, E::ECPointFormats,
        E::EllipticCurves, E::ServerName, E::SignatureAlgorithms, E::SessionTicket,
        E::ExtendedMasterSecret, E::KeyShare, E::PSKKeyExchangeModes, E::EncryptedClientHello,
        E::PreSharedKey}},
      {"seed 0x1234 with psk, ech and outer extensions",
       0x1234,
       true,
       true,
       {},
       {E::SessionTicket, E::KeyShare, E::EllipticCurves, E::ExtendedMasterSecret,
        E::RenegotiationInfo, E::ServerName, E::ALProtocolNegotiation, E::SupportedVersions,
        E::SignatureAlgorithms, E::PSKKeyExchangeModes, E::ECPointFormats,
        E::EncryptedClientHelloOuterExtensions, E::EncryptedClientHello, E::PreSharedKey}},
      {"fixed tail after the shuffled ones, before the closing ones",
       0x0000,
       true,
       true,
       {E::KeyShare, E::SupportedVersions},
       {E::ALProtocolNegotiation, E::RenegotiationInfo, E::ECPointFormats, E::EllipticCurves,
        E::ServerName, E::SignatureAlgorithms, E::SessionTicket, E::ExtendedMasterSecret,
        E::PSKKeyExchangeModes, E::KeyShare, E::SupportedVersions,
        E::EncryptedClientHelloOuterExtensions, E::EncryptedClientHello, E::PreSharedKey}},
      {"fixed tail entries kept whether present or not",
       0x1234,
       false,
       false,
       {E::Cookie, E::ServerName, ExtensionType{0x7777}},
       {E::SessionTicket, E::KeyShare, E::EllipticCurves, E::ExtendedMasterSecret,
        E::RenegotiationInfo, E::ALProtocolNegotiation, E::SupportedVersions,
        E::SignatureAlgorithms, E::PSKKeyExchangeModes, E::ECPointFormats, E::Cookie, E::ServerName,
        ExtensionType{0x7777}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = typical(c.seed);
    if (c.psk_and_ech) add_psk_and_ech(e);
    // The outer extensions list only names KeyShare; the key_share field itself stays set, so
    // KeyShare still appears in the expected order.
    if (c.outer_extensions) e.ech_outer_extensions = std::vector{E::KeyShare};
    e.fixed_tail = c.fixed_tail;
    EXPECT_EQ(client_extension_order(e), c.expected);

    // The block holds the present types in that order and nothing else.
    std::vector<ExtensionType> expected_written;
    // The order may name types the record does not have. In the last case Cookie and 0x7777 stay
    // in the order but are filtered out here, since the encoder has no body to write for them.
    auto present = collect_present_extensions(e);
    for (auto type : c.expected)
      if (std::ranges::find(present, type) != present.end()) expected_written.push_back(type);
    Bytes block;
    encode_client_extensions(e, block);
    EXPECT_EQ(written_types(block), expected_written);
  }
}

TEST(ClientExtensionOrder, EmptyOrderWritesNoBlockButAbsentFixedTailWritesAnEmptyOne) {
  ClientExtensions e;
  e.shuffle_seed = 0x4321;
  Bytes out;
  // With nothing in the order, not even the two-byte block length is written.
  encode_client_extensions(e, out);
  EXPECT_TRUE(out.empty());

  // Two absent types make the order non-empty, so the length is written with a value of zero. The
  // output buffer can be reused because the first call left it empty.
  e.fixed_tail = {E::KeyShare, E::Padding};
  encode_client_extensions(e, out);
  EXPECT_EQ(out, hex("00 00"));
}

TEST(ClientExtensionOrder, PreSharedKeyBindersAreTheLastBytes) {
  auto e = typical(0x9999);
  // A fixed tail competes for the end of the block, yet the pre-shared key must still come after
  // it.
  e.fixed_tail = {E::PSKKeyExchangeModes};
  e.pre_shared_key = PskOffer{{{text_bytes("id"), 7}}, {hex("0102 0304")}};
  Bytes out;
  encode_client_extensions(e, out);
  // The seven bytes are the binder list length 5, the binder length 4 and the four binder bytes.
  // TLS 1.3 computes binders over the hello up to the binder list, so nothing may follow them.
  EXPECT_EQ(Bytes(out.end() - 7, out.end()), hex("00 05 04 01 02 03 04"));
}

TEST(ClientExtensionBodies, EachExtensionIsWrittenByteForByte) {
  struct Case {
    std::string_view name;
    // Sets a single field on an empty record, so the block holds one extension and its bytes can
    // be compared whole.
    std::function<void(ClientExtensions&)> set;
    Bytes expected;  // type, length and body
  };
  using SN = ServerNameValue::Kind;
  // Static storage lets the captureless lambda use it and keeps the bytes alive for the borrowed
  // view.
  static const Bytes kQuic = {0x01, 0x02};
  const std::vector<Case> cases = {
      {"server_name host name",
       [](auto& e) {
         // The lengths nest: 3 for the name, 6 for the entry with its kind byte and name length, 8
         // for the body with the list length.
         e.server_name = ServerNameValue{SN::DnsName, "a.b"};
       },
       hex("0000 0008 0006 00 0003 612e62")},
      {"server_name address",
       [](auto& e) {
         // An address is not sent as a name. The extension is still written, with an empty list,
         // and the invalid kind below gives the same bytes.
         e.server_name = ServerNameValue{SN::IpAddress, ""};
       },
       hex("0000 0002 0000")},
      {"server_name invalid",
       [](auto& e) {
         e.server_name = ServerNameValue{SN::Invalid, ""};
       },
       hex("0000 0002 0000")},
      {"status_request ocsp",
       [](auto& e) {
         // The body is 10 bytes: 1 for the type, 2 for the list length, 3 for the one responder
         // with its own length, and 4 for the extensions with theirs.
         e.status_request = OcspStatusRequest{{hex("aa")}, hex("bbcc")};
       },
       hex("0005 000a 01 0003 0001aa 0002bbcc")},
      {"status_request other type",
       [](auto& e) {
         // For a type other than OCSP the payload follows the type byte as it is, with no inner
         // length: 1 + 3 = 4.
         e.status_request = OtherStatusRequest{CertificateStatusType{2}, hex("010203")};
       },
       hex("0005 0004 02 010203")},
      {"supported_groups with an unnamed group",
       [](auto& e) {
         // A group without an enumerator is written by its number and not dropped.
         e.supported_groups = std::vector{NamedGroup::X25519, NamedGroup{0x0016}};
       },
       hex("000a 0006 0004 001d 0016")},
      {"ec_point_formats uncompressed",
       [](auto& e) { e.ec_point_formats = EcPointFormatsValue{true}; }, hex("000b 0002 01 00")},
      {"ec_point_formats without uncompressed",
       [](auto& e) { e.ec_point_formats = EcPointFormatsValue{false}; }, hex("000b 0001 00")},
      {"signature_algorithms",
       [](auto& e) {
         e.signature_algorithms =
             std::vector{SignatureScheme::ED25519, SignatureScheme::RSA_PSS_SHA256};
       },
       hex("000d 0006 0004 0807 0804")},
      {"alpn",
       [](auto& e) {
         // Each protocol has a one-byte length and the list a two-byte one: 1 + 2 + 1 + 8 = 12,
         // and 14 with the list length.
         e.application_layer_protocol_negotiation =
             std::vector<Bytes>{text_bytes("h2"), text_bytes("http/1.1")};
       },
       hex("0010 000e 000c 02 6832 08 687474702f312e31")},
      {"client_certificate_type",
       [](auto& e) {
         e.client_certificate_type = std::vector{CertificateType::RawPublicKey, CertificateType{1}};
       },
       hex("0013 0003 02 02 01")},
      {"server_certificate_type",
       [](auto& e) { e.server_certificate_type = std::vector{CertificateType::X509}; },
       hex("0014 0002 01 00")},
      {"extended_master_secret", [](auto& e) { e.extended_master_secret = true; },
       hex("0017 0000")},
      {"compress_certificate",
       [](auto& e) {
         // The list length is one byte although each algorithm takes two, so two algorithms give
         // 04.
         e.compress_certificate = std::vector{CertificateCompressionAlgorithm::Brotli,
                                              CertificateCompressionAlgorithm::Zstd};
       },
       hex("001b 0005 04 0002 0003")},
      {"session_ticket request", [](auto& e) { e.session_ticket = SessionTicketOffer{}; },
       hex("0023 0000")},
      {"session_ticket offer",
       [](auto& e) {
         // The ticket fills the body without an inner length, unlike the cookie, which carries its
         // own two-byte length.
         e.session_ticket = SessionTicketOffer{SessionTicketOffer::Kind::Offer, hex("010203")};
       },
       hex("0023 0003 010203")},
      {"pre_shared_key",
       [](auto& e) {
         // The 15 bytes are a list length and 8 bytes of identity (length, two bytes, four-byte
         // age), then a list length and 3 bytes of binder with its one-byte length.
         e.pre_shared_key = PskOffer{{{text_bytes("ab"), 0x01020304}}, {hex("eeff")}};
       },
       hex("0029 000f 0008 0002 6162 01020304 0003 02 eeff")},
      {"early_data", [](auto& e) { e.early_data = true; }, hex("002a 0000")},
      {"supported_versions tls12 only",
       [](auto& e) {
         e.supported_versions = OfferedVersions{true, false};
       },
       hex("002b 0003 02 0303")},
      {"supported_versions both, 1.3 first",
       [](auto& e) {
         // The order on the wire is fixed with 0x0304 ahead of 0x0303, because a client lists
         // versions by preference.
         e.supported_versions = OfferedVersions{true, true};
       },
       hex("002b 0005 04 0304 0303")},
      {"cookie", [](auto& e) { e.cookie = hex("010203"); }, hex("002c 0005 0003 010203")},
      {"psk_key_exchange_modes both, dhe first",
       [](auto& e) {
         e.psk_key_exchange_modes = OfferedPskModes{true, true};
       },
       hex("002d 0003 02 01 00")},
      {"certificate_authorities",
       [](auto& e) { e.certificate_authorities = std::vector<Bytes>{hex("3000")}; },
       hex("002f 0006 0004 0002 3000")},
      {"key_share",
       [](auto& e) {
         // The entry is 6 bytes, made of group, key length and a two-byte key; the list length
         // brings the body to 8.
         e.key_share = std::vector{KeyShareItem{NamedGroup::X25519, hex("0102")}};
       },
       hex("0033 0008 0006 001d 0002 0102")},
      {"quic_transport_parameters, borrowed",
       [](auto& e) { e.quic_transport_parameters = OpaqueBytes::borrowed(kQuic); },
       hex("0039 0002 0102")},
      {"ticket_request",
       [](auto& e) {
         e.ticket_request = TicketRequestValue{2, 1};
       },
       hex("003a 0002 02 01")},
      {"renegotiation_info empty", [](auto& e) { e.renegotiation_info = Bytes{}; },
       hex("ff01 0001 00")},
      {"quic_transport_parameters_draft",
       [](auto& e) { e.quic_transport_parameters_draft = OpaqueBytes::owned(hex("0102")); },
       hex("ffa5 0002 0102")},
      {"encrypted_client_hello inner", [](auto& e) { e.encrypted_client_hello = EchInnerMarker{}; },
       hex("fe0d 0001 01")},
      {"encrypted_client_hello outer",
       [](auto& e) {
         // The body is 13 bytes: 1 for the outer marker, 4 for the KDF and AEAD, 1 for the config
         // id 7, 3 for the length-prefixed aa and 4 for the length-prefixed bbcc.
         e.encrypted_client_hello = EchOuterPayload{
             {HpkeKdf::HKDF_SHA256, HpkeAead::AES_128_GCM}, 7, hex("aa"), hex("bbcc")};
       },
       hex("fe0d 000d 00 0001 0001 07 0001aa 0002bbcc")},
      {"ech_outer_extensions",
       [](auto& e) {
         e.ech_outer_extensions = std::vector{E::KeyShare, E::SupportedVersions};
       },
       hex("fd00 0005 04 0033 002b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExtensions e;
    // Any seed would do, because a single extension has only one possible order.
    e.shuffle_seed = 0xbeef;
    c.set(e);
    // The table omits the block's own length, so it is put in front here, high byte first. The
    // host name case has 12 bytes and gets 00 0c.
    Bytes expected = {std::uint8_t(c.expected.size() >> 8), std::uint8_t(c.expected.size())};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    Bytes out;
    encode_client_extensions(e, out);
    EXPECT_EQ(out, expected);
  }
}

// Every field set, with a borrowed byte string among them.
ClientExtensions every_extension() {
  // The returned record borrows these bytes, so they must outlive this function; a plain local
  // would leave the view dangling.
  static const Bytes kQuic = {0x0a, 0x0b};
  auto e = typical(0x5555);
  add_psk_and_ech(e);
  e.status_request = OcspStatusRequest{};
  e.client_certificate_type = std::vector{CertificateType::RawPublicKey};
  e.server_certificate_type = std::vector{CertificateType::X509};
  e.compress_certificate = std::vector{CertificateCompressionAlgorithm::Zlib};
  e.early_data = true;
  e.cookie = hex("c0c0");
  e.certificate_authorities = std::vector<Bytes>{hex("3000")};
  e.quic_transport_parameters = OpaqueBytes::borrowed(kQuic);
  e.ticket_request = TicketRequestValue{1, 0};
  e.quic_transport_parameters_draft = OpaqueBytes::owned(hex("0c"));
  e.ech_outer_extensions = std::vector{E::KeyShare};
  // A tail different from the one the copy test gives its target, so a copy that carried it across
  // would show up.
  e.fixed_tail = {E::Cookie};
  return e;
}

// Mostly ascending by code, but 0xfe0d and 0xfd00 come after 0xffa5, so sorting by code would not
// reproduce it. The copy test also loops over this list, so a new extension needs an entry here
// and a value in every_extension.
const std::vector<ExtensionType> kRecordOrder = {
    E::ServerName,
    E::StatusRequest,
    E::EllipticCurves,
    E::ECPointFormats,
    E::SignatureAlgorithms,
    E::ALProtocolNegotiation,
    E::ClientCertificateType,
    E::ServerCertificateType,
    E::ExtendedMasterSecret,
    E::CompressCertificate,
    E::SessionTicket,
    E::PreSharedKey,
    E::EarlyData,
    E::SupportedVersions,
    E::Cookie,
    E::PSKKeyExchangeModes,
    E::CertificateAuthorities,
    E::KeyShare,
    E::TransportParameters,
    E::TicketRequest,
    E::RenegotiationInfo,
    E::TransportParametersDraft,
    E::EncryptedClientHello,
    E::EncryptedClientHelloOuterExtensions,
};

TEST(ClientExtensionFields, PresentTypesComeInRecordOrder) {
  // One comparison covers order and completeness: a field missing from either side makes it fail.
  EXPECT_EQ(collect_present_extensions(every_extension()), kRecordOrder);
  EXPECT_TRUE(collect_present_extensions(ClientExtensions{}).empty());
}

TEST(ClientExtensionFields, CopyAndRemoveTouchOnlyTheNamedField) {
  const auto source = every_extension();
  for (auto type : kRecordOrder) {
    SCOPED_TRACE(debug_text(type));
    ClientExtensions target;
    // The tail and seed differ from the source's, so the checks after the copy reveal any change
    // to these two settings, which belong to no extension.
    target.fixed_tail = {E::Padding};
    target.shuffle_seed = 7;
    copy_extension_from(target, source, type);
    EXPECT_EQ(collect_present_extensions(target), std::vector{type});
    EXPECT_EQ(target.fixed_tail, std::vector{E::Padding});
    EXPECT_EQ(target.shuffle_seed, 7);

    // The copy's body is the source's body.
    auto single = source;
    for (auto other : kRecordOrder)
      if (other != type) remove_extension(single, other);
    EXPECT_EQ(collect_present_extensions(single), std::vector{type});
    Bytes from_copy, from_source;
    // The two records differ in tail and seed, but each has just one extension present, so neither
    // setting can affect the bytes and only the body is compared.
    encode_client_extensions(target, from_copy);
    encode_client_extensions(single, from_source);
    EXPECT_EQ(from_copy, from_source);

    // Copying from a record without the field clears it.
    copy_extension_from(target, ClientExtensions{}, type);
    EXPECT_TRUE(collect_present_extensions(target).empty());
  }

  auto target = every_extension();
  // Neither Padding nor SignatureAlgorithmsCert is among the record's extensions, so removing the
  // one and copying the other must leave every field as it was.
  remove_extension(target, E::Padding);
  copy_extension_from(target, ClientExtensions{}, E::SignatureAlgorithmsCert);
  EXPECT_EQ(target, every_extension());
}

TEST(ClientExtensionFields, CopyKeepsABorrowedByteStringBorrowed) {
  const auto source = every_extension();
  ClientExtensions target;
  // One borrowed and one owned value are copied, so the test shows that each keeps its own kind.
  copy_extension_from(target, source, E::TransportParameters);
  copy_extension_from(target, source, E::TransportParametersDraft);
  ASSERT_TRUE(target.quic_transport_parameters && target.quic_transport_parameters_draft);
  EXPECT_TRUE(target.quic_transport_parameters->is_borrowed());
  // Equal addresses prove that the copy views the same storage. The copy is therefore valid only
  // as long as the original bytes are.
  EXPECT_EQ(target.quic_transport_parameters->view().data(),
            source.quic_transport_parameters->view().data());
  EXPECT_FALSE(target.quic_transport_parameters_draft->is_borrowed());
}

TEST(ClientExtensionInputs, AlpnListBecomesTheInputUnlessEmpty) {
  // An empty list leaves the input unset rather than set to an empty list, so callers can test
  // presence alone.
  auto none = client_extensions_from_alpn({});
  EXPECT_FALSE(none.alpn);
  EXPECT_FALSE(none.quic);

  auto some = client_extensions_from_alpn({text_bytes("h2"), text_bytes("http/1.1")});
  ASSERT_TRUE(some.alpn);
  // The protocols keep the order given, which matters because ALPN lists them by preference.
  EXPECT_EQ(*some.alpn, (std::vector<Bytes>{text_bytes("h2"), text_bytes("http/1.1")}));
  EXPECT_FALSE(some.quic);
}

}  // namespace
}  // namespace tarnix::tls
