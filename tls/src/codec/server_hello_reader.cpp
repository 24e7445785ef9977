// ServerHello and HelloRetryRequest bodies (after version and random), and the
// two extension blocks they carry: ServerExtensions (also the body of
// EncryptedExtensions) and HelloRetryRequestExtensions.
#include "tls/codec/lists.hpp"
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {
namespace {

constexpr std::string_view kServerExtensions = "ServerExtensions";
constexpr std::string_view kHrrExtensions = "HelloRetryRequestExtensions";

// An extension body taken whole, as received.
Decoded<OpaqueBytes> read_whole_body(WireReader& body) {
  return read_opaque_rest(body);
}

// Reduces the list to one fact, whether the uncompressed format occurs. A single match anywhere
// sets the flag, and later formats cannot clear it.
Decoded<ServerEcPointFormats> read_ec_point_formats(WireReader& body) {
  auto formats = read_list<ECPointFormat>(body, lists::kECPointFormats, read_ec_point_format);
  if (!formats) return fail(formats.error());
  ServerEcPointFormats value;
  for (auto format : *formats)
    value.uncompressed = value.uncompressed || format == ECPointFormat::Uncompressed;
  return value;
}

// The server names exactly one protocol, in a list of its own.
Decoded<Bytes> read_selected_protocol(WireReader& body) {
  // With 00 03 02 68 32 the count is 3, the inner reader gets 02 68 32, and the name is h2. With
  // 00 06 02 68 32 02 68 33 a second name is left after the first, so the check for an empty list
  // fails.
  auto count = read_list_prefix(body, lists::kProtocolNames);
  if (!count) return fail(count.error());
  auto list = body.sub(*count);
  if (!list) return fail(list.error());
  auto name = read_opaque_u8_nonempty(*list);
  if (!name) return fail(name.error());
  if (auto end = list->expect_empty("SingleProtocolName"); !end) return fail(end.error());
  return std::move(*name);
}

// This and read_u8_body wrap member functions as free ones, so that they can be passed to field
// like the other value readers.
Decoded<std::uint16_t> read_u16_body(WireReader& body) {
  return body.u16();
}
Decoded<std::uint8_t> read_u8_body(WireReader& body) {
  return body.u8();
}

// Stores one extension of the block in its slot. Types with a case are either acknowledgements,
// where presence is the whole message, or values with a reader of their own. Any other type is
// handed to others, so an unfamiliar extension does not fail the block merely by being unfamiliar.
Decoded<void> read_server_extension(ServerExtensions& ext, SeenExtensions& others,
                                    ExtensionType type, WireReader& body) {
  using T = ExtensionType;
  // Binds the type, body and block name, so each case states only its slot and how its value is
  // read.
  auto field = [&](auto& slot, auto&& read_value) {
    return read_extension_field(slot, type, body, kServerExtensions, read_value);
  };
  switch (type) {
    case T::ServerName:
      // A server answers this extension without repeating the host name, so there is no value to
      // read.
      return read_extension_ack(ext.server_name, type, body);
    case T::StatusRequest:
      return read_extension_ack(ext.status_request, type, body);
    case T::ECPointFormats:
      return field(ext.ec_point_formats, read_ec_point_formats);
    case T::ALProtocolNegotiation:
      return field(ext.application_layer_protocol_negotiation, read_selected_protocol);
    case T::ClientCertificateType:
      return field(ext.client_certificate_type, read_certificate_type);
    case T::ServerCertificateType:
      return field(ext.server_certificate_type, read_certificate_type);
    case T::ExtendedMasterSecret:
      return read_extension_ack(ext.extended_master_secret, type, body);
    case T::SessionTicket:
      return read_extension_ack(ext.session_ticket, type, body);
    case T::PreSharedKey:
      // The server sends the index of the identity it chose, counted from 0, not the identity.
      return field(ext.pre_shared_key, read_u16_body);
    case T::EarlyData:
      return read_extension_ack(ext.early_data, type, body);
    case T::SupportedVersions:
      // A server names the one version it selected, where a client offers a list; the single key
      // share below follows the same pattern.
      return field(ext.supported_versions, read_protocol_version);
    case T::KeyShare:
      return field(ext.key_share, read_key_share_item);
    case T::TransportParameters:
      return field(ext.quic_transport_parameters, read_whole_body);
    case T::TicketRequest:
      return field(ext.ticket_request, read_u8_body);
    case T::RenegotiationInfo:
      // Empty content is allowed here, as a first handshake carries just the length byte 00.
      return field(ext.renegotiation_info, read_opaque_u8);
    case T::TransportParametersDraft:
      return field(ext.quic_transport_parameters_draft, read_whole_body);
    case T::EncryptedClientHello:
      return field(ext.encrypted_client_hello, read_ech_config_list);
    default:
      // Only the type is passed on; the body is not interpreted.
      return others.note(type);
  }
}

// Stricter than read_server_extension: a type outside these four cases fails the whole message.
Decoded<void> read_hrr_extension(HelloRetryRequestExtensions& ext, ExtensionType type,
                                 WireReader& body) {
  using T = ExtensionType;
  auto field = [&](auto& slot, auto&& read_value) {
    return read_extension_field(slot, type, body, kHrrExtensions, read_value);
  };
  Decoded<void> read;
  switch (type) {
    case T::SupportedVersions:
      read = field(ext.supported_versions, read_protocol_version);
      break;
    case T::Cookie:
      read = field(ext.cookie, read_opaque_u16_nonempty);
      break;
    case T::KeyShare:
      // A retry asks for a group without sending a key, so the body is two bytes instead of a full
      // share.
      read = field(ext.key_share, read_named_group);
      break;
    case T::EncryptedClientHello:
      read = field(ext.encrypted_client_hello, read_whole_body);
      break;
    default:
      return fail(InvalidMessage::Kind::UnknownHelloRetryRequestExtension);
  }
  // The slots alone lose the order of arrival, so it is recorded here, and only for extensions
  // that were read successfully.
  if (read) ext.received_order.push_back(type);
  return read;
}

}  // namespace

Decoded<ServerExtensions> read_server_extensions(WireReader& r) {
  ServerExtensions ext;
  // Lives beside ext for the whole block and gathers the types that have no slot; its codes move
  // into ext once the block has been read.
  SeenExtensions others;
  auto read = read_extension_block(r, [&](ExtensionType type, WireReader& body) {
    return read_server_extension(ext, others, type, body);
  });
  if (!read) return fail(read.error());
  ext.unrecognised_codes = others.take();
  return ext;
}

Decoded<HelloRetryRequestExtensions> read_hello_retry_request_extensions(WireReader& r) {
  HelloRetryRequestExtensions ext;
  // The callback runs per extension and fills ext in place; on an error the partly filled record
  // is dropped.
  auto read = read_extension_block(
      r, [&](ExtensionType type, WireReader& body) { return read_hrr_extension(ext, type, body); });
  if (!read) return fail(read.error());
  return ext;
}

// Starts after the version and random, which the caller has already read. The fields must be read
// in this order, as the session id has variable length and fixes where the rest begins.
Decoded<ServerHelloPayload> read_server_hello_body(WireReader& r) {
  ServerHelloPayload hello;
  auto session_id = read_session_id(r);
  if (!session_id) return fail(session_id.error());
  hello.session_id = *session_id;
  auto suite = read_cipher_suite(r);
  if (!suite) return fail(suite.error());
  hello.cipher_suite = *suite;
  // Any method is kept here; the handshake judges it.
  auto compression = read_code<Compression>(r);
  if (!compression) return fail(compression.error());
  hello.compression_method = *compression;
  // Extensions are optional in this message: a body such as 00 C0 2F 00, an empty session id, a
  // suite and a method, ends here and leaves the field as constructed. An extension block of
  // length 0 still goes through the reader.
  if (r.any_left()) {
    auto ext = read_server_extensions(r);
    if (!ext) return fail(ext.error());
    // The record outlives the received message; the parameters are the only
    // views in it.
    if (ext->quic_transport_parameters)
      ext->quic_transport_parameters =
          opaque_into_owned(std::move(*ext->quic_transport_parameters));
    // The draft parameters have a slot of their own and need the same conversion, or they would
    // still point into the received bytes.
    if (ext->quic_transport_parameters_draft)
      ext->quic_transport_parameters_draft =
          opaque_into_owned(std::move(*ext->quic_transport_parameters_draft));
    *hello.extensions = std::move(*ext);
  }
  if (auto end = r.expect_empty("ServerHelloPayload"); !end) return fail(end.error());
  return hello;
}

// Differs from read_server_hello_body in two ways: the compression method must be Null, and the
// extension block is read without first asking whether bytes remain. Bytes after the block are not
// looked at here; decode_handshake rejects them when it checks that the body is used up.
Decoded<HelloRetryRequest> read_hello_retry_request_body(WireReader& r) {
  HelloRetryRequest hrr;
  auto session_id = read_session_id(r);
  if (!session_id) return fail(session_id.error());
  hrr.session_id = *session_id;
  auto suite = read_cipher_suite(r);
  if (!suite) return fail(suite.error());
  hrr.cipher_suite = *suite;
  auto compression = read_code<Compression>(r);
  if (!compression) return fail(compression.error());
  if (*compression != Compression::Null) return fail(InvalidMessage::Kind::UnsupportedCompression);
  auto ext = read_hello_retry_request_extensions(r);
  if (!ext) return fail(ext.error());
  hrr.extensions = std::move(*ext);
  return hrr;
}

}  // namespace tarnix::tls
