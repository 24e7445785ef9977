// The bodies of the server's messages that carry more than plain fields: the
// extension blocks of ServerHello/EncryptedExtensions, HelloRetryRequest,
// CertificateRequest and NewSessionTicket, and the TLS 1.2 ServerKeyExchange.

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

using E = ExtensionType;

// Type, u16 length, and the body that put_body writes.
template <class PutBody>
void put_extension(ExtensionType type, Bytes& out, PutBody put_body) {
  // The length is not known until put_body has run, so its two bytes are reserved first and filled
  // in afterwards. put_body has to append to the same buffer and nothing else, since the prefix
  // covers what was added in between. A selected pre-shared key of 1 gives the type, then 00 02,
  // then 00 01.
  encode_extension_type(type, out);
  auto body = begin_length_prefix(out, 2);
  put_body(out);
  finish_length_prefix(out, body);
}

// This list decides both what is written and in which order. A type with a case in
// server_extension_body but no entry here would never be encoded or listed by
// server_extension_types. A type listed without a case would be skipped. The size 17 must change
// along with the list, because a longer array would still compile and end in zero-valued entries.
constexpr std::array<E, 17> kServerExtensionOrder = {
    E::ECPointFormats,
    E::ServerName,
    E::SessionTicket,
    E::RenegotiationInfo,
    E::ALProtocolNegotiation,
    E::KeyShare,
    E::PreSharedKey,
    E::ClientCertificateType,
    E::ServerCertificateType,
    E::ExtendedMasterSecret,
    E::StatusRequest,
    E::SupportedVersions,
    E::TransportParameters,
    E::TransportParametersDraft,
    E::EarlyData,
    E::TicketRequest,
    E::EncryptedClientHello,
};

// Whether the record holds the type; when it does and out is given, the
// extension's body is appended to it. One switch serves presence and writing
// so that both always agree.
bool server_extension_body(const ServerExtensions& e, ExtensionType type, Bytes* out) {
  switch (type) {
    case E::ECPointFormats:
      if (!e.ec_point_formats) return false;
      // The list has its own one-byte length inside the extension's two-byte one. If the record is
      // present with uncompressed unset, the result is an empty list, a single 00, and not an
      // absent extension.
      if (out) {
        auto list = begin_length_prefix(*out, 1);
        if (e.ec_point_formats->uncompressed) put_code(ECPointFormat::Uncompressed, *out);
        finish_length_prefix(*out, list);
      }
      return true;
    case E::ServerName:
      // A plain flag has no body, so nothing is appended and put_extension writes a length of 00
      // 00. The other cases that return a bool field directly work the same way.
      return e.server_name;
    case E::SessionTicket:
      return e.session_ticket;
    case E::RenegotiationInfo:
      // Presence is separate from content: an empty value still counts as present and is sent as a
      // single zero length byte.
      if (!e.renegotiation_info) return false;
      if (out) put_vec8(*e.renegotiation_info, *out);
      return true;
    case E::ALProtocolNegotiation:
      if (!e.application_layer_protocol_negotiation) return false;
      // The format is a list even though the server names one protocol, hence two nested lengths.
      // For "h2" the body is 00 03 02 68 32: list length 3, name length 2, then the name.
      if (out) {
        auto list = begin_length_prefix(*out, 2);
        put_vec8(*e.application_layer_protocol_negotiation, *out);
        finish_length_prefix(*out, list);
      }
      return true;
    case E::KeyShare:
      if (!e.key_share) return false;
      if (out) encode_key_share_item(*e.key_share, *out);
      return true;
    case E::PreSharedKey:
      // The test is on the optional and not on the number, so index 0, the first offered key, is
      // still sent.
      if (!e.pre_shared_key) return false;
      if (out) put_u16(*e.pre_shared_key, *out);
      return true;
    case E::ClientCertificateType:
      if (!e.client_certificate_type) return false;
      if (out) put_code(*e.client_certificate_type, *out);
      return true;
    case E::ServerCertificateType:
      if (!e.server_certificate_type) return false;
      if (out) put_code(*e.server_certificate_type, *out);
      return true;
    case E::ExtendedMasterSecret:
      return e.extended_master_secret;
    case E::StatusRequest:
      return e.status_request;
    case E::SupportedVersions:
      if (!e.supported_versions) return false;
      if (out) put_code(*e.supported_versions, *out);
      return true;
    case E::TransportParameters:
      if (!e.quic_transport_parameters) return false;
      // The parameters are already encoded and get no inner length; the extension's own length is
      // what delimits them.
      if (out) put_raw(e.quic_transport_parameters->view(), *out);
      return true;
    case E::TransportParametersDraft:
      if (!e.quic_transport_parameters_draft) return false;
      if (out) put_raw(e.quic_transport_parameters_draft->view(), *out);
      return true;
    case E::EarlyData:
      return e.early_data;
    case E::TicketRequest:
      if (!e.ticket_request) return false;
      if (out) put_u8(*e.ticket_request, *out);
      return true;
    case E::EncryptedClientHello:
      if (!e.encrypted_client_hello) return false;
      if (out) encode_ech_config_list(*e.encrypted_client_hello, *out);
      return true;
    default:
      // Received types without a field are only noted in unrecognised_codes.
      return false;
  }
}

// Follows the same contract as server_extension_body, but needs its own switch because the bodies
// differ for the same types. A key share here is a bare code without key material, and the
// encrypted_client_hello value is raw bytes and not a config list.
bool hello_retry_extension_body(const HelloRetryRequestExtensions& e, ExtensionType type,
                                Bytes* out) {
  switch (type) {
    case E::KeyShare:
      if (!e.key_share) return false;
      if (out) put_code(*e.key_share, *out);
      return true;
    case E::Cookie:
      if (!e.cookie) return false;
      // The cookie carries its own two-byte length inside the extension, so a 3-byte cookie makes
      // a 5-byte body.
      if (out) put_vec16(*e.cookie, *out);
      return true;
    case E::SupportedVersions:
      if (!e.supported_versions) return false;
      if (out) put_code(*e.supported_versions, *out);
      return true;
    case E::EncryptedClientHello:
      if (!e.encrypted_client_hello) return false;
      if (out) put_raw(e.encrypted_client_hello->view(), *out);
      return true;
    default:
      return false;
  }
}

}  // namespace

// The outer length is written even when no extension is present, which gives 00 00. Each inner
// prefix is finished before the outer one, so the block length covers whole extensions.
void encode_server_extensions(const ServerExtensions& extensions, Bytes& out) {
  auto block = begin_length_prefix(out, 2);
  for (auto type : kServerExtensionOrder) {
    // Presence is asked first with a null buffer, because put_extension writes the type before the
    // body. Starting it for an absent field would send an empty extension, which for the flag
    // types means "present".
    if (!server_extension_body(extensions, type, nullptr)) continue;
    put_extension(type, out, [&](Bytes& o) { server_extension_body(extensions, type, &o); });
  }
  finish_length_prefix(out, block);
}

// The result follows the order in which encode_server_extensions writes, not the order of arrival,
// and names each type at most once.
std::vector<ExtensionType> server_extension_types(const ServerExtensions& extensions) {
  std::vector<ExtensionType> present;
  for (auto type : kServerExtensionOrder)
    if (server_extension_body(extensions, type, nullptr)) present.push_back(type);
  return present;
}

bool server_extensions_contain_any(const ServerExtensions& extensions,
                                   std::initializer_list<ExtensionType> types) {
  // Asks the switch directly, without kServerExtensionOrder. An empty list of types gives false,
  // and so does a type without a field in this record, such as Cookie.
  for (auto type : types)
    if (server_extension_body(extensions, type, nullptr)) return true;
  return false;
}

void encode_hello_retry_request_extensions(const HelloRetryRequestExtensions& extensions,
                                           Bytes& out) {
  // A received request is written back in the order it arrived in, so that
  // re-encoding it for the transcript reproduces the server's bytes.
  static constexpr std::array<E, 4> kDefaultOrder = {E::KeyShare, E::Cookie, E::SupportedVersions,
                                                     E::EncryptedClientHello};
  // The span only refers to its elements, so both sources must outlive the loop: the default array
  // is static, and received_order belongs to the caller's record.
  std::span<const E> order = kDefaultOrder;
  if (!extensions.received_order.empty()) order = extensions.received_order;

  auto block = begin_length_prefix(out, 2);
  for (auto type : order) {
    // Types in the order without a value are skipped. Once received_order is non-empty it replaces
    // the default entirely, so a field set later is written only if its type is also in that list.
    if (!hello_retry_extension_body(extensions, type, nullptr)) continue;
    put_extension(type, out, [&](Bytes& o) { hello_retry_extension_body(extensions, type, &o); });
  }
  finish_length_prefix(out, block);
}

void encode_certificate_request_extensions(const CertificateRequestExtensions& extensions,
                                           Bytes& out) {
  // Fields that are not set leave no trace, and the order is that of the statements below. With
  // none set the block is just its zero length.
  auto block = begin_length_prefix(out, 2);
  if (extensions.signature_algorithms)
    put_extension(E::SignatureAlgorithms, out,
                  [&](Bytes& o) { encode_signature_schemes(*extensions.signature_algorithms, o); });
  if (extensions.certificate_authorities)
    put_extension(E::CertificateAuthorities, out, [&](Bytes& o) {
      encode_distinguished_names(*extensions.certificate_authorities, o);
    });
  if (extensions.compress_certificate)
    put_extension(E::CompressCertificate, out, [&](Bytes& o) {
      encode_cert_compression_algorithms(*extensions.compress_certificate, o);
    });
  finish_length_prefix(out, block);
}

void encode_new_session_ticket_extensions(const NewSessionTicketExtensions& extensions,
                                          Bytes& out) {
  auto block = begin_length_prefix(out, 2);
  // In a ticket the early_data extension carries a four-byte limit, whereas in the server
  // extensions above it is an empty flag. With a limit of 16384 the body is 00 00 40 00 and the
  // whole block is 8 bytes long.
  if (extensions.max_early_data_size)
    put_extension(E::EarlyData, out,
                  [&](Bytes& o) { put_uint32(*extensions.max_early_data_size, o); });
  finish_length_prefix(out, block);
}

void encode_server_key_exchange(const ServerKeyExchangePayload& payload, Bytes& out) {
  // An opaque body is written back exactly as held, with no length in front. It must already
  // include the signature, since this branch returns before one is added.
  if (const auto* raw = std::get_if<OpaqueBytes>(&payload.body)) {
    put_raw(raw->view(), out);
    return;
  }
  const auto& kx = std::get<ServerKeyExchangeParams>(payload.body);
  if (const auto* ecdh = std::get_if<ServerEcdhParams>(&kx.params)) {
    put_code(ecdh->curve_type, out);
    put_code(ecdh->named_group, out);
    put_vec8(ecdh->public_key, out);
  } else {
    const auto& dh = std::get<ServerDhParams>(kx.params);
    // Each of the three numbers has a two-byte length, while the ECDH public key above has a
    // one-byte one.
    put_vec16(dh.p, out);
    put_vec16(dh.g, out);
    put_vec16(dh.ys, out);
  }
  // The signature follows the parameters of either kind, so it has to be written last.
  encode_digitally_signed(kx.signature.scheme, kx.signature.signature, out);
}

}  // namespace tarnix::tls
