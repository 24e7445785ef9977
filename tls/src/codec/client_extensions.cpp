// The ClientHello's extension block: one entry per field of ClientExtensions,
// in record order, with the body each field is written as.

#include "tls/codec/client_extensions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

// The second argument of begin_length_prefix is the prefix width in bytes; finish_length_prefix
// completes it once the contents are written. A 9-byte DNS name gives a list length of 1 + 2 + 9 =
// 12 and a body of 14 bytes.
void put_server_name(const ServerNameValue& name, Bytes& out) {
  // An address or an unusable name is sent as an empty list, so the
  // extension still tells the server that we would have sent one.
  auto list = begin_length_prefix(out, 2);
  if (name.kind == ServerNameValue::Kind::DnsName) {
    put_code(ServerNameType::HostName, out);
    put_vec16(base::as_bytes(name.dns_name), out);
  }
  finish_length_prefix(out, list);
}

// Mirrors read_status_request_value: an OCSP request is written field by field, while another
// type's data goes back out raw, without an added length, just as it was read.
void put_status_request(const StatusRequestValue& request, Bytes& out) {
  if (const auto* ocsp = std::get_if<OcspStatusRequest>(&request)) {
    put_code(CertificateStatusType::OCSP, out);
    auto ids = begin_length_prefix(out, 2);
    for (const auto& id : ocsp->responder_ids)
      put_vec16(id, out);
    finish_length_prefix(out, ids);
    put_vec16(ocsp->request_extensions, out);
    return;
  }
  const auto& other = std::get<OtherStatusRequest>(request);
  put_code(other.status_type, out);
  put_raw(other.data, out);
}

// Keeps the caller's order, which is the client's order of preference.
void put_named_groups(const std::vector<NamedGroup>& groups, Bytes& out) {
  auto list = begin_length_prefix(out, 2);
  for (auto group : groups)
    put_code(group, out);
  finish_length_prefix(out, list);
}

// The list has a one-byte length. Without the uncompressed format it is written empty, not left
// out.
void put_ec_point_formats(const EcPointFormatsValue& formats, Bytes& out) {
  auto list = begin_length_prefix(out, 1);
  if (formats.uncompressed) put_code(ECPointFormat::Uncompressed, out);
  finish_length_prefix(out, list);
}

// Each name has its own one-byte length inside the two-byte list length, so a name can have at
// most 255 bytes. The single name h2 becomes 00 03 02 68 32.
void put_protocol_names(const std::vector<Bytes>& names, Bytes& out) {
  auto list = begin_length_prefix(out, 2);
  for (const auto& name : names)
    put_vec8(name, out);
  finish_length_prefix(out, list);
}

// The ticket is the whole body and has no length of its own. For another kind the body stays
// empty, but the extension itself is still sent.
void put_session_ticket(const SessionTicketOffer& offer, Bytes& out) {
  if (offer.kind == SessionTicketOffer::Kind::Offer) put_raw(offer.ticket, out);
}

// Identities and binders are separate lists matched by position, so offer.binders must follow the
// order of offer.identities.
void put_psk_offer(const PskOffer& offer, Bytes& out) {
  auto identities = begin_length_prefix(out, 2);
  for (const auto& item : offer.identities) {
    put_vec16(item.identity, out);
    put_uint32(item.obfuscated_ticket_age, out);
  }
  finish_length_prefix(out, identities);
  // Last in the message: the binder computation hashes everything before it.
  encode_psk_binders(offer.binders, out);
}

// Newest version first, as the list states preference. With both set the body is 04 03 04 03 03.
void put_offered_versions(const OfferedVersions& versions, Bytes& out) {
  auto list = begin_length_prefix(out, 1);
  if (versions.tls13) put_code(ProtocolVersion::TLSv1_3, out);
  if (versions.tls12) put_code(ProtocolVersion::TLSv1_2, out);
  finish_length_prefix(out, list);
}

void put_cookie(const Bytes& cookie, Bytes& out) {
  put_vec16(cookie, out);
}

void put_psk_modes(const OfferedPskModes& modes, Bytes& out) {
  auto list = begin_length_prefix(out, 1);
  if (modes.psk_dhe_ke) put_code(PskKeyExchangeMode::PSK_DHE_KE, out);
  if (modes.psk_ke) put_code(PskKeyExchangeMode::PSK_KE, out);
  finish_length_prefix(out, list);
}

// An empty vector still writes its two-byte length, which is how a TLS 1.3 client asks the server
// to choose a group.
void put_key_shares(const std::vector<KeyShareItem>& shares, Bytes& out) {
  auto list = begin_length_prefix(out, 2);
  for (const auto& share : shares)
    encode_key_share_item(share, out);
  finish_length_prefix(out, list);
}

// Adds no inner length: the extension's own length already delimits the bytes.
void put_opaque(const OpaqueBytes& bytes, Bytes& out) {
  put_raw(bytes.view(), out);
}

void put_ticket_request(const TicketRequestValue& counts, Bytes& out) {
  put_u8(counts.new_session_count, out);
  put_u8(counts.resumption_count, out);
}

// Empty info still produces one zero byte, the form an initial handshake uses.
void put_renegotiation_info(const Bytes& info, Bytes& out) {
  put_vec8(info, out);
}

// The inner form is just its type byte. The outer form must keep the field order of
// read_ech_outer_payload, which starts reading after that byte.
void put_ech(const EchHelloExtension& ech, Bytes& out) {
  const auto* outer = std::get_if<EchOuterPayload>(&ech);
  if (!outer) {
    put_code(EchClientHelloType::ClientHelloInner, out);
    return;
  }
  put_code(EchClientHelloType::ClientHelloOuter, out);
  encode_hpke_symmetric_cipher_suite(outer->cipher_suite, out);
  put_u8(outer->config_id, out);
  put_vec16(outer->enc, out);
  put_vec16(outer->payload, out);
}

// Types take two bytes each and the length has one byte, so at most 127 types fit.
void put_extension_types(const std::vector<ExtensionType>& types, Bytes& out) {
  auto list = begin_length_prefix(out, 1);
  for (auto type : types)
    encode_extension_type(type, out);
  finish_length_prefix(out, list);
}

// What the block needs of one field: whether it is set, clearing and copying
// it, and writing its body.
struct FieldEntry {
  // Lookup key for field_of, which returns the first match, so a type may appear in the table just
  // once.
  ExtensionType type;
  bool (*present)(const ClientExtensions&);
  void (*clear)(ClientExtensions&);
  void (*copy)(ClientExtensions& target, const ClientExtensions& source);
  // Call only when present returns true: for optional fields it dereferences the value without
  // checking.
  void (*put_body)(const ClientExtensions&, Bytes&);
};

// Builds a table row for an optional member and the function that writes its value. Member and
// Body are template arguments so that the lambdas capture nothing and can convert to plain
// function pointers.
template <auto Member, auto Body>
constexpr FieldEntry optional_field(ExtensionType type) {
  return {
      type,
      [](const ClientExtensions& e) { return (e.*Member).has_value(); },
      [](ClientExtensions& e) { (e.*Member).reset(); },
      [](ClientExtensions& target, const ClientExtensions& source) {
        // Copies the optional as a whole, so an unset source also clears the target.
        target.*Member = source.*Member;
      },
      [](const ClientExtensions& e, Bytes& out) { Body(*(e.*Member), out); },
  };
}

// Acknowledgement extensions are a flag in the record and have an empty body.
template <auto Member>
constexpr FieldEntry flag_field(ExtensionType type) {
  // A false flag counts as absent, so the extension is either sent with an empty body or not sent.
  return {
      type,
      [](const ClientExtensions& e) { return e.*Member; },
      [](ClientExtensions& e) { e.*Member = false; },
      [](ClientExtensions& target, const ClientExtensions& source) {
        target.*Member = source.*Member;
      },
      [](const ClientExtensions&, Bytes&) {},
  };
}

using E = ExtensionType;
using C = ClientExtensions;

// Record order.
constexpr std::array<FieldEntry, 24> kFields = {
    optional_field<&C::server_name, put_server_name>(E::ServerName),
    optional_field<&C::status_request, put_status_request>(E::StatusRequest),
    optional_field<&C::supported_groups, put_named_groups>(E::EllipticCurves),
    optional_field<&C::ec_point_formats, put_ec_point_formats>(E::ECPointFormats),
    optional_field<&C::signature_algorithms, encode_signature_schemes>(E::SignatureAlgorithms),
    optional_field<&C::application_layer_protocol_negotiation, put_protocol_names>(
        E::ALProtocolNegotiation),
    optional_field<&C::client_certificate_type, encode_certificate_types>(E::ClientCertificateType),
    optional_field<&C::server_certificate_type, encode_certificate_types>(E::ServerCertificateType),
    flag_field<&C::extended_master_secret>(E::ExtendedMasterSecret),
    optional_field<&C::compress_certificate, encode_cert_compression_algorithms>(
        E::CompressCertificate),
    optional_field<&C::session_ticket, put_session_ticket>(E::SessionTicket),
    optional_field<&C::pre_shared_key, put_psk_offer>(E::PreSharedKey),
    flag_field<&C::early_data>(E::EarlyData),
    optional_field<&C::supported_versions, put_offered_versions>(E::SupportedVersions),
    optional_field<&C::cookie, put_cookie>(E::Cookie),
    optional_field<&C::psk_key_exchange_modes, put_psk_modes>(E::PSKKeyExchangeModes),
    optional_field<&C::certificate_authorities, encode_distinguished_names>(
        E::CertificateAuthorities),
    optional_field<&C::key_share, put_key_shares>(E::KeyShare),
    optional_field<&C::quic_transport_parameters, put_opaque>(E::TransportParameters),
    optional_field<&C::ticket_request, put_ticket_request>(E::TicketRequest),
    optional_field<&C::renegotiation_info, put_renegotiation_info>(E::RenegotiationInfo),
    optional_field<&C::quic_transport_parameters_draft, put_opaque>(E::TransportParametersDraft),
    optional_field<&C::encrypted_client_hello, put_ech>(E::EncryptedClientHello),
    optional_field<&C::ech_outer_extensions, put_extension_types>(
        E::EncryptedClientHelloOuterExtensions),
};

// The pointer refers into the static table and stays valid for the whole run. Null means the type
// has no field in the record.
const FieldEntry* field_of(ExtensionType type) {
  auto it = std::ranges::find(kFields, type, &FieldEntry::type);
  return it == kFields.end() ? nullptr : &*it;
}

}  // namespace

// Writes the block in the order chosen by client_extension_order, not in table order. That order
// ends with pre_shared_key when it is set, which put_psk_offer relies on.
void encode_client_extensions(const ClientExtensions& extensions, Bytes& out) {
  auto order = client_extension_order(extensions);
  // With nothing to order, out is left untouched, without even a zero block length.
  if (order.empty()) return;
  auto block = begin_length_prefix(out, 2);
  for (auto type : order) {
    const auto* field = field_of(type);
    // Fixed-tail entries may name types that are absent or have no field.
    if (!field || !field->present(extensions)) continue;
    encode_extension_type(type, out);
    // Measures this body alone, nested inside the block's length. A flag extension takes four
    // bytes in total: two for the type and two for a zero length.
    auto body = begin_length_prefix(out, 2);
    field->put_body(extensions, out);
    finish_length_prefix(out, body);
  }
  finish_length_prefix(out, block);
}

// Follows table order, which client_extension_order uses to break ties between equal hashes.
// Reordering kFields can therefore change the order of a hello.
std::vector<ExtensionType> collect_present_extensions(const ClientExtensions& extensions) {
  std::vector<ExtensionType> present;
  for (const auto& field : kFields)
    if (field.present(extensions)) present.push_back(field.type);
  return present;
}

// Overwrites the target's field even when the source has none, leaving it unset. A type without a
// field changes nothing.
void copy_extension_from(ClientExtensions& target, const ClientExtensions& source,
                         ExtensionType type) {
  if (const auto* field = field_of(type)) field->copy(target, source);
}

// Clearing a field that is already unset, or naming a type without one, has no effect.
void remove_extension(ClientExtensions& extensions, ExtensionType type) {
  if (const auto* field = field_of(type)) field->clear(extensions);
}

// An empty list leaves alpn as constructed, because the protocol-name list in ALPN must hold at
// least one name.
ClientExtensionInput client_extensions_from_alpn(std::vector<Bytes> protocols) {
  ClientExtensionInput input;
  if (!protocols.empty()) input.alpn = std::move(protocols);
  return input;
}

}  // namespace tarnix::tls
