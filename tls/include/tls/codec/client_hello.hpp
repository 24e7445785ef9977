// The ClientHello: its record, every extension the client can send with its
// value type, and the reading of a received ClientHello.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tls/codec/ech_config.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/codec/wire_reader.hpp"

namespace tarnix::tls {

struct ServerNameValue {
  enum class Kind : std::uint8_t { DnsName, IpAddress, Invalid };
  Kind kind = Kind::Invalid;
  std::string dns_name;  // only for DnsName
  friend bool operator==(const ServerNameValue&, const ServerNameValue&) = default;
};

struct OcspStatusRequest {
  std::vector<Bytes> responder_ids;
  Bytes request_extensions;
  friend bool operator==(const OcspStatusRequest&, const OcspStatusRequest&) = default;
};
// A status type other than OCSP: its type byte and the rest of the body.
struct OtherStatusRequest {
  CertificateStatusType status_type{};
  Bytes data;
  friend bool operator==(const OtherStatusRequest&, const OtherStatusRequest&) = default;
};
using StatusRequestValue = std::variant<OcspStatusRequest, OtherStatusRequest>;

struct EcPointFormatsValue {
  bool uncompressed = false;
  friend bool operator==(const EcPointFormatsValue&, const EcPointFormatsValue&) = default;
};

// session_ticket: an empty body asks for a ticket, a non-empty one offers it.
struct SessionTicketOffer {
  enum class Kind : std::uint8_t { Request, Offer };
  Kind kind = Kind::Request;
  Bytes ticket;  // only for Offer
  friend bool operator==(const SessionTicketOffer&, const SessionTicketOffer&) = default;
};

struct PskIdentityItem {
  Bytes identity;
  std::uint32_t obfuscated_ticket_age = 0;
  friend bool operator==(const PskIdentityItem&, const PskIdentityItem&) = default;
};

struct PskOffer {
  std::vector<PskIdentityItem> identities;
  std::vector<Bytes> binders;
  friend bool operator==(const PskOffer&, const PskOffer&) = default;
};

struct OfferedVersions {
  bool tls12 = false;
  bool tls13 = false;
  friend bool operator==(const OfferedVersions&, const OfferedVersions&) = default;
};

struct OfferedPskModes {
  bool psk_ke = false;
  bool psk_dhe_ke = false;
  friend bool operator==(const OfferedPskModes&, const OfferedPskModes&) = default;
};

// RFC 9149: the new-session count first.
struct TicketRequestValue {
  std::uint8_t new_session_count = 0;
  std::uint8_t resumption_count = 0;
  friend bool operator==(const TicketRequestValue&, const TicketRequestValue&) = default;
};

struct EchOuterPayload {
  HpkeSymmetricCipherSuite cipher_suite{};
  std::uint8_t config_id = 0;
  Bytes enc;      // may be empty
  Bytes payload;  // never empty when decoded
  friend bool operator==(const EchOuterPayload&, const EchOuterPayload&) = default;
};
struct EchInnerMarker {
  friend bool operator==(const EchInnerMarker&, const EchInnerMarker&) = default;
};
// Outer (type 0) or Inner (type 1).
using EchHelloExtension = std::variant<EchOuterPayload, EchInnerMarker>;

// One optional field per extension the client can send, in record order; the
// last two fields only steer the order of the encoded block.
struct ClientExtensions {
  std::optional<ServerNameValue> server_name;
  std::optional<StatusRequestValue> status_request;
  std::optional<std::vector<NamedGroup>> supported_groups;
  std::optional<EcPointFormatsValue> ec_point_formats;
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<Bytes>> application_layer_protocol_negotiation;
  std::optional<std::vector<CertificateType>> client_certificate_type;
  std::optional<std::vector<CertificateType>> server_certificate_type;
  bool extended_master_secret = false;
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;
  std::optional<SessionTicketOffer> session_ticket;
  std::optional<PskOffer> pre_shared_key;
  bool early_data = false;
  std::optional<OfferedVersions> supported_versions;
  std::optional<Bytes> cookie;
  std::optional<OfferedPskModes> psk_key_exchange_modes;
  std::optional<std::vector<Bytes>> certificate_authorities;
  std::optional<std::vector<KeyShareItem>> key_share;
  std::optional<OpaqueBytes> quic_transport_parameters;
  std::optional<TicketRequestValue> ticket_request;
  std::optional<Bytes> renegotiation_info;
  std::optional<OpaqueBytes> quic_transport_parameters_draft;
  std::optional<EchHelloExtension> encrypted_client_hello;
  std::optional<std::vector<ExtensionType>> ech_outer_extensions;

  // Placed, in this order, after the shuffled extensions.
  std::vector<ExtensionType> fixed_tail;
  // Seeds the shuffled order of the block.
  std::uint16_t shuffle_seed = 0;

  friend bool operator==(const ClientExtensions&, const ClientExtensions&) = default;
};

struct ClientHelloPayload {
  ProtocolVersion client_version = ProtocolVersion::TLSv1_2;
  Random random{};
  SessionId session_id;
  std::vector<CipherSuite> cipher_suites;
  std::vector<Compression> compression_methods;
  ClientExtensions extensions;
  friend bool operator==(const ClientHelloPayload&, const ClientHelloPayload&) = default;
};

// Decodes a ClientHello body; the result owns all of its bytes.
Decoded<ClientHelloPayload> read_client_hello(WireReader& r);
// Positioned after the compression methods; an empty record when no byte is
// left.
Decoded<ClientExtensions> read_client_extensions(WireReader& r);
ClientExtensions client_extensions_into_owned(ClientExtensions extensions);
Decoded<ServerNameValue> read_server_name_value(WireReader& body);
Decoded<StatusRequestValue> read_status_request_value(WireReader& body);
Decoded<EchOuterPayload> read_ech_outer_payload(WireReader& body);

}  // namespace tarnix::tls
