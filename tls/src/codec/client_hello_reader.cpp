// Reading a received ClientHello: the fixed fields, then the extension block
// with one field per extension the record knows and a duplicate check for the
// ones it skips.
#include <string_view>
#include <utility>

#include "tls/codec/client_hello.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/lists.hpp"

namespace tarnix::tls {
namespace {

// Handed to read_extension_field for the fields read through the field lambda below. The two
// extensions read with read_extension_ack are not given it.
constexpr std::string_view kRecordName = "ClientExtensions";

// The version, mode and point-format lists are read in full (so a malformed
// element still fails) but only the flags the client acts on are kept.
Decoded<OfferedVersions> read_offered_versions(WireReader& body) {
  auto versions = read_list<ProtocolVersion>(body, lists::kProtocolVersions, read_protocol_version);
  if (!versions) return fail(versions.error());
  OfferedVersions out;
  for (auto v : *versions) {
    // The flags accumulate with |=, so neither the order of the list nor a repeated entry matters.
    // A list of TLSv1_3, TLSv1_2 and some other version sets both flags, and the other version
    // leaves no trace in the result.
    out.tls12 |= v == ProtocolVersion::TLSv1_2;
    out.tls13 |= v == ProtocolVersion::TLSv1_3;
  }
  return out;
}

Decoded<OfferedPskModes> read_offered_psk_modes(WireReader& body) {
  auto modes =
      read_list<PskKeyExchangeMode>(body, lists::kPskKeyExchangeModes, read_psk_key_exchange_mode);
  if (!modes) return fail(modes.error());
  OfferedPskModes out;
  for (auto m : *modes) {
    // A mode other than these two passes without error as long as read_psk_key_exchange_mode
    // accepts it; it just sets no flag.
    out.psk_ke |= m == PskKeyExchangeMode::PSK_KE;
    out.psk_dhe_ke |= m == PskKeyExchangeMode::PSK_DHE_KE;
  }
  return out;
}

Decoded<EcPointFormatsValue> read_ec_point_formats_value(WireReader& body) {
  auto formats = read_list<ECPointFormat>(body, lists::kECPointFormats, read_ec_point_format);
  if (!formats) return fail(formats.error());
  EcPointFormatsValue out;
  // Formats other than Uncompressed leave no mark, so a caller can learn whether that one was
  // offered but not what else was in the list.
  for (auto f : *formats)
    out.uncompressed |= f == ECPointFormat::Uncompressed;
  return out;
}

// Identities come before binders on the wire and both are read from the same body, so the two
// reads cannot be swapped. The offer is built after both succeed; a failure in the binders
// discards the identities already read.
Decoded<PskOffer> read_psk_offer(WireReader& body) {
  auto identities = read_psk_identities(body);
  if (!identities) return fail(identities.error());
  auto binders = read_psk_binders(body);
  if (!binders) return fail(binders.error());
  return PskOffer{std::move(*identities), std::move(*binders)};
}

// The ticket has no length prefix of its own: it is whatever the extension body holds. An empty
// body is valid and gives a default SessionTicketOffer, while a body of one byte or more becomes
// Kind::Offer with its bytes copied, so the offer does not point into the message.
Decoded<SessionTicketOffer> read_session_ticket_offer(WireReader& body) {
  auto ticket = body.rest();
  if (ticket.empty()) return SessionTicketOffer{};
  return SessionTicketOffer{SessionTicketOffer::Kind::Offer, Bytes(ticket.begin(), ticket.end())};
}

// Two single bytes, new sessions first, each from 0 to 255. A body of 02 01 gives a
// new_session_count of 2 and a resumption_count of 1; a body of one byte fails on the second read.
Decoded<TicketRequestValue> read_ticket_request(WireReader& body) {
  auto new_session_count = body.u8();
  if (!new_session_count) return fail(new_session_count.error());
  auto resumption_count = body.u8();
  if (!resumption_count) return fail(resumption_count.error());
  return TicketRequestValue{*new_session_count, *resumption_count};
}

Decoded<EchHelloExtension> read_ech_hello_extension(WireReader& body) {
  auto type = read_ech_client_hello_type(body);
  if (!type) return fail(type.error());
  // The leading type decides the rest of the body. An outer hello carries a payload that is parsed
  // here, while an inner hello is a bare marker, so nothing more is read for it.
  switch (*type) {
    case EchClientHelloType::ClientHelloOuter: {
      auto outer = read_ech_outer_payload(body);
      if (!outer) return fail(outer.error());
      return EchHelloExtension(std::move(*outer));
    }
    case EchClientHelloType::ClientHelloInner:
      return EchHelloExtension(EchInnerMarker{});
  }
  // Reached when the type read is neither outer nor inner. The switch has no default, so this line
  // is what turns such a code into an error.
  return fail(InvalidMessage::Kind::InvalidContentType);
}

// The body as it is, still a view into the received message.
Decoded<OpaqueBytes> read_whole_body(WireReader& body) {
  return read_opaque_rest(body);
}

Decoded<void> read_client_extension(ClientExtensions& x, SeenExtensions& skipped,
                                    ExtensionType type, WireReader& body) {
  // Binds what the fields have in common, the type, the body and the record name, so that a case
  // below names just its slot and its reader. Supporting a further extension takes a slot in
  // ClientExtensions and one more case.
  auto field = [&](auto& slot, auto&& read_value) {
    return read_extension_field(slot, type, body, kRecordName, read_value);
  };
  using T = ExtensionType;
  switch (type) {
    case T::ServerName:
      return field(x.server_name, read_server_name_value);
    case T::StatusRequest:
      return field(x.status_request, read_status_request_value);
    case T::EllipticCurves:
      return field(x.supported_groups, read_named_groups);
    case T::ECPointFormats:
      return field(x.ec_point_formats, read_ec_point_formats_value);
    case T::SignatureAlgorithms:
      return field(x.signature_algorithms, read_signature_schemes);
    case T::ALProtocolNegotiation:
      return field(x.application_layer_protocol_negotiation, read_protocol_names);
    case T::ClientCertificateType:
      return field(x.client_certificate_type, read_certificate_types);
    case T::ServerCertificateType:
      return field(x.server_certificate_type, read_certificate_types);
    case T::ExtendedMasterSecret:
      // An acknowledgement has no value to parse, so no reader is passed; being present is the
      // whole message. EarlyData is handled the same way.
      return read_extension_ack(x.extended_master_secret, type, body);
    case T::CompressCertificate:
      return field(x.compress_certificate, read_cert_compression_algorithms);
    case T::SessionTicket:
      return field(x.session_ticket, read_session_ticket_offer);
    case T::PreSharedKey:
      return field(x.pre_shared_key, read_psk_offer);
    case T::EarlyData:
      return read_extension_ack(x.early_data, type, body);
    case T::SupportedVersions:
      return field(x.supported_versions, read_offered_versions);
    case T::Cookie:
      return field(x.cookie, read_opaque_u16_nonempty);
    case T::PSKKeyExchangeModes:
      return field(x.psk_key_exchange_modes, read_offered_psk_modes);
    case T::CertificateAuthorities:
      return field(x.certificate_authorities, read_distinguished_names);
    case T::KeyShare:
      return field(x.key_share, read_key_shares);
    case T::TransportParameters:
      // The slot holds a view of the message after this read. client_extensions_into_owned has to
      // run before the message buffer goes away, and the draft variant below needs the same.
      return field(x.quic_transport_parameters, read_whole_body);
    case T::TicketRequest:
      return field(x.ticket_request, read_ticket_request);
    case T::RenegotiationInfo:
      return field(x.renegotiation_info, read_opaque_u8);
    case T::TransportParametersDraft:
      return field(x.quic_transport_parameters_draft, read_whole_body);
    case T::EncryptedClientHello:
      return field(x.encrypted_client_hello, read_ech_hello_extension);
    case T::EncryptedClientHelloOuterExtensions:
      return field(x.ech_outer_extensions, read_extension_types);
    default:
      // No field: the body is skipped, but a repeat is still refused.
      return skipped.note(type);
  }
}

}  // namespace

Decoded<ClientExtensions> read_client_extensions(WireReader& r) {
  ClientExtensions out;
  // A hello may end right after the compression methods, with no extension block at all. That
  // gives an empty record instead of an error for a missing length.
  if (!r.any_left()) return out;
  // The codes of skipped extensions live only as long as this read.
  SeenExtensions skipped;
  auto read = read_extension_block(
      r, [&](ExtensionType type, WireReader& body, bool last) -> Decoded<void> {
        // The extension is parsed before its position is checked, so a malformed pre-shared key
        // that is also misplaced reports the parse error.
        if (auto done = read_client_extension(out, skipped, type, body); !done) return done;
        // Nothing may follow the pre-shared key: its binders cover every byte
        // of the hello before them.
        if (type == ExtensionType::PreSharedKey && !last)
          return fail(InvalidMessage::Kind::PreSharedKeyIsNotFinalExtension);
        return {};
      });
  if (!read) return fail(read.error());
  return out;
}

// Converts the two fields filled by read_whole_body, which are views until now. Each is moved out
// of its optional and the owned form is put back in the same slot; an absent field is left absent,
// since there is nothing to dereference.
ClientExtensions client_extensions_into_owned(ClientExtensions extensions) {
  if (extensions.quic_transport_parameters)
    extensions.quic_transport_parameters =
        opaque_into_owned(std::move(*extensions.quic_transport_parameters));
  if (extensions.quic_transport_parameters_draft)
    extensions.quic_transport_parameters_draft =
        opaque_into_owned(std::move(*extensions.quic_transport_parameters_draft));
  return extensions;
}

// The reads follow the wire order and share one reader, so each starts where the one before it
// stopped and none can be moved. The first failure is returned at once and the partly filled
// payload is dropped.
Decoded<ClientHelloPayload> read_client_hello(WireReader& r) {
  ClientHelloPayload out;
  auto version = read_protocol_version(r);
  if (!version) return fail(version.error());
  out.client_version = *version;
  auto random = read_random(r);
  if (!random) return fail(random.error());
  out.random = *random;
  auto session_id = read_session_id(r);
  if (!session_id) return fail(session_id.error());
  out.session_id = *session_id;
  auto suites = read_cipher_suites(r);
  if (!suites) return fail(suites.error());
  out.cipher_suites = std::move(*suites);
  auto compressions = read_compressions(r);
  if (!compressions) return fail(compressions.error());
  out.compression_methods = std::move(*compressions);
  auto extensions = read_client_extensions(r);
  if (!extensions) return fail(extensions.error());
  // The record must outlive the received message.
  out.extensions = client_extensions_into_owned(std::move(*extensions));
  // Bytes left after the extension block make the whole hello fail. When the block was absent the
  // reader is already at its end, so this check passes.
  if (auto end = r.expect_empty("ClientHelloPayload"); !end) return fail(end.error());
  return out;
}

}  // namespace tarnix::tls
