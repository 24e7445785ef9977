// The handshake messages a server sends, as records: ServerHello and
// HelloRetryRequest with their extensions, EncryptedExtensions, the
// certificate messages, CertificateRequest, NewSessionTicket and
// CertificateStatus, with their readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "tls/codec/ech_config.hpp"
#include "tls/codec/hello_types.hpp"
#include "tls/codec/wire_reader.hpp"

namespace tarnix::tls {

// Of an ec_point_formats answer only whether uncompressed (0) is listed counts.
struct ServerEcPointFormats {
  bool uncompressed = false;
  friend bool operator==(const ServerEcPointFormats&, const ServerEcPointFormats&) = default;
};

// The extensions of ServerHello and EncryptedExtensions.
struct ServerExtensions {
  bool server_name = false;
  bool status_request = false;
  std::optional<ServerEcPointFormats> ec_point_formats;
  std::optional<Bytes> application_layer_protocol_negotiation;  // the one protocol
  std::optional<CertificateType> client_certificate_type;
  std::optional<CertificateType> server_certificate_type;
  bool extended_master_secret = false;
  bool session_ticket = false;
  std::optional<std::uint16_t> pre_shared_key;  // selected identity index
  bool early_data = false;
  std::optional<ProtocolVersion> supported_versions;
  std::optional<KeyShareItem> key_share;
  std::optional<OpaqueBytes> quic_transport_parameters;
  std::optional<std::uint8_t> ticket_request;
  std::optional<Bytes> renegotiation_info;
  std::optional<OpaqueBytes> quic_transport_parameters_draft;
  std::optional<EchConfigList> encrypted_client_hello;  // retry configurations
  // Codes of received extensions without a field, in ascending order.
  std::set<std::uint16_t> unrecognised_codes;

  friend bool operator==(const ServerExtensions&, const ServerExtensions&) = default;
};

struct ServerHelloPayload {
  ProtocolVersion legacy_version = ProtocolVersion::TLSv1_2;
  Random random{};
  SessionId session_id;
  CipherSuite cipher_suite{};
  Compression compression_method = Compression::Null;
  // Own allocation: the record is large and mostly empty.
  std::unique_ptr<ServerExtensions> extensions = std::make_unique<ServerExtensions>();

  ServerHelloPayload() = default;
  ServerHelloPayload(const ServerHelloPayload& other);
  ServerHelloPayload& operator=(const ServerHelloPayload& other);
  ServerHelloPayload(ServerHelloPayload&&) = default;
  ServerHelloPayload& operator=(ServerHelloPayload&&) = default;
  friend bool operator==(const ServerHelloPayload& a, const ServerHelloPayload& b);
};

struct HelloRetryRequestExtensions {
  std::optional<ProtocolVersion> supported_versions;
  std::optional<Bytes> cookie;
  std::optional<NamedGroup> key_share;  // the group the server asks for
  std::optional<OpaqueBytes> encrypted_client_hello;
  // The types in arrival order; the encoder writes them in this order.
  std::vector<ExtensionType> received_order;
  friend bool operator==(const HelloRetryRequestExtensions&,
                         const HelloRetryRequestExtensions&) = default;
};

// A ServerHello whose random is the HelloRetryRequest value (not kept).
struct HelloRetryRequest {
  ProtocolVersion legacy_version = ProtocolVersion::TLSv1_2;
  SessionId session_id;
  CipherSuite cipher_suite{};
  HelloRetryRequestExtensions extensions;
  friend bool operator==(const HelloRetryRequest&, const HelloRetryRequest&) = default;
};

struct CertificateStatusPayload {
  OpaqueBytes ocsp_response;  // the status type is always OCSP
  friend bool operator==(const CertificateStatusPayload&,
                         const CertificateStatusPayload&) = default;
};

struct Tls13CertificateEntry {
  OpaqueBytes cert;  // DER
  std::optional<CertificateStatusPayload> status_request;
  friend bool operator==(const Tls13CertificateEntry&, const Tls13CertificateEntry&) = default;
};

struct Tls13CertificatePayload {
  Bytes context;
  std::vector<Tls13CertificateEntry> entries;
  friend bool operator==(const Tls13CertificatePayload&, const Tls13CertificatePayload&) = default;
};

// DER certificates, end entity first.
using CertificateChain = std::vector<OpaqueBytes>;

struct Tls12CertificateChain {
  CertificateChain certs;
  friend bool operator==(const Tls12CertificateChain&, const Tls12CertificateChain&) = default;
};

struct CompressedCertificateBody {
  CertificateCompressionAlgorithm algorithm{};
  std::uint32_t uncompressed_length = 0;  // u24
  OpaqueBytes compressed;
  friend bool operator==(const CompressedCertificateBody&,
                         const CompressedCertificateBody&) = default;
};

struct Tls12CertificateRequestPayload {
  std::vector<ClientCertificateType> certificate_types;
  std::vector<SignatureScheme> signature_schemes;
  std::vector<Bytes> authorities;  // DER distinguished names
  friend bool operator==(const Tls12CertificateRequestPayload&,
                         const Tls12CertificateRequestPayload&) = default;
};

struct CertificateRequestExtensions {
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;
  std::optional<std::vector<Bytes>> certificate_authorities;
  friend bool operator==(const CertificateRequestExtensions&,
                         const CertificateRequestExtensions&) = default;
};

struct Tls13CertificateRequestPayload {
  Bytes context;
  CertificateRequestExtensions extensions;
  friend bool operator==(const Tls13CertificateRequestPayload&,
                         const Tls13CertificateRequestPayload&) = default;
};

// Ticket bytes are shared by every holder (the session cache keeps them).
using SharedTicket = std::shared_ptr<const Bytes>;

struct Tls12NewSessionTicketPayload {
  std::uint32_t lifetime_hint = 0;
  SharedTicket ticket;  // may be empty
  friend bool operator==(const Tls12NewSessionTicketPayload& a,
                         const Tls12NewSessionTicketPayload& b);
};

struct NewSessionTicketExtensions {
  std::optional<std::uint32_t> max_early_data_size;
  friend bool operator==(const NewSessionTicketExtensions&,
                         const NewSessionTicketExtensions&) = default;
};

struct Tls13NewSessionTicketPayload {
  std::uint32_t lifetime = 0;
  std::uint32_t age_add = 0;
  Bytes nonce;
  SharedTicket ticket;  // never empty when decoded
  NewSessionTicketExtensions extensions;
  friend bool operator==(const Tls13NewSessionTicketPayload& a,
                         const Tls13NewSessionTicketPayload& b);
};

// The body of CertificateVerify, and the signature of a TLS 1.2
// ServerKeyExchange.
struct DigitallySigned {
  SignatureScheme scheme{};
  Bytes signature;  // may be empty
  friend bool operator==(const DigitallySigned&, const DigitallySigned&) = default;
};
Decoded<DigitallySigned> read_digitally_signed(WireReader& r);

Decoded<ServerHelloPayload> read_server_hello_body(WireReader& r);  // after version and random
Decoded<HelloRetryRequest> read_hello_retry_request_body(WireReader& r);
Decoded<ServerExtensions> read_server_extensions(WireReader& r);
Decoded<HelloRetryRequestExtensions> read_hello_retry_request_extensions(WireReader& r);
Decoded<Tls13CertificatePayload> read_tls13_certificate(WireReader& r);
Decoded<Tls12CertificateChain> read_tls12_certificate_chain(WireReader& r);
Decoded<Tls12CertificateRequestPayload> read_tls12_certificate_request(WireReader& r);
Decoded<Tls13CertificateRequestPayload> read_tls13_certificate_request(WireReader& r);
Decoded<Tls12NewSessionTicketPayload> read_tls12_new_session_ticket(WireReader& r);
Decoded<Tls13NewSessionTicketPayload> read_tls13_new_session_ticket(WireReader& r);
Decoded<CertificateStatusPayload> read_certificate_status(WireReader& r);
Decoded<CompressedCertificateBody> read_compressed_certificate(WireReader& r);
// The whole rest, copied.
OpaqueBytes read_remaining_payload(WireReader& r);

HelloRetryRequest hello_retry_request_into_owned(HelloRetryRequest hrr);
// An empty context and one entry per certificate, without status.
Tls13CertificatePayload tls13_certificate_payload_from_chain(const CertificateChain& chain);
CertificateChain certificate_chain_into_owned(CertificateChain chain);
Tls13CertificatePayload tls13_certificate_payload_into_owned(Tls13CertificatePayload payload);

// TLS 1.2 ServerKeyExchange parameters, read once the key exchange is known.
struct ServerEcdhParams {
  ECCurveType curve_type = ECCurveType::NamedCurve;
  NamedGroup named_group{};
  Bytes public_key;
  friend bool operator==(const ServerEcdhParams&, const ServerEcdhParams&) = default;
};
struct ServerDhParams {
  Bytes p, g, ys;
  friend bool operator==(const ServerDhParams&, const ServerDhParams&) = default;
};
Decoded<ServerEcdhParams> read_server_ecdh_params(WireReader& r);
Decoded<ServerDhParams> read_server_dh_params(WireReader& r);

}  // namespace tarnix::tls
