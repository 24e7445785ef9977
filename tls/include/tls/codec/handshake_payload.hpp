// A handshake message as a record of one of 22 kinds, and its encoding: the
// four-byte header (type, u24 length) and the body of the kind.
#pragma once

#include <variant>
#include <vector>

#include "tls/codec/client_hello.hpp"
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {

struct HelloRequestPayload {
  friend bool operator==(const HelloRequestPayload&, const HelloRequestPayload&) = default;
};
struct ServerHelloDonePayload {
  friend bool operator==(const ServerHelloDonePayload&, const ServerHelloDonePayload&) = default;
};
struct EndOfEarlyDataPayload {
  friend bool operator==(const EndOfEarlyDataPayload&, const EndOfEarlyDataPayload&) = default;
};
struct EncryptedExtensionsPayload {
  ServerExtensions extensions;
  friend bool operator==(const EncryptedExtensionsPayload&,
                         const EncryptedExtensionsPayload&) = default;
};
// The TLS 1.2 ServerKeyExchange: kept as received until the key exchange is
// known, or built from parameters and signature.
struct ServerKeyExchangeParams {
  std::variant<ServerEcdhParams, ServerDhParams> params;
  DigitallySigned signature;
  friend bool operator==(const ServerKeyExchangeParams&, const ServerKeyExchangeParams&) = default;
};
struct ServerKeyExchangePayload {
  std::variant<OpaqueBytes, ServerKeyExchangeParams> body;
  friend bool operator==(const ServerKeyExchangePayload&,
                         const ServerKeyExchangePayload&) = default;
};
struct CertificateVerifyPayload {
  DigitallySigned signed_content;
  friend bool operator==(const CertificateVerifyPayload&,
                         const CertificateVerifyPayload&) = default;
};
// Already carries the prefix of its public value.
struct ClientKeyExchangePayload {
  OpaqueBytes bytes;
  friend bool operator==(const ClientKeyExchangePayload&,
                         const ClientKeyExchangePayload&) = default;
};
struct KeyUpdatePayload {
  KeyUpdateRequest request{};
  friend bool operator==(const KeyUpdatePayload&, const KeyUpdatePayload&) = default;
};
struct FinishedPayload {
  OpaqueBytes verify_data;
  friend bool operator==(const FinishedPayload&, const FinishedPayload&) = default;
};
struct MessageHashPayload {
  OpaqueBytes hash;
  friend bool operator==(const MessageHashPayload&, const MessageHashPayload&) = default;
};
// A message of a type the codec does not read, kept as received.
struct UnknownHandshakePayload {
  HandshakeType type{};
  OpaqueBytes bytes;
  friend bool operator==(const UnknownHandshakePayload&, const UnknownHandshakePayload&) = default;
};

using HandshakeMessagePayload =
    std::variant<HelloRequestPayload, ClientHelloPayload, ServerHelloPayload, HelloRetryRequest,
                 Tls12CertificateChain, Tls13CertificatePayload, CompressedCertificateBody,
                 ServerKeyExchangePayload, Tls12CertificateRequestPayload,
                 Tls13CertificateRequestPayload, CertificateVerifyPayload, ServerHelloDonePayload,
                 EndOfEarlyDataPayload, ClientKeyExchangePayload, Tls12NewSessionTicketPayload,
                 Tls13NewSessionTicketPayload, EncryptedExtensionsPayload, KeyUpdatePayload,
                 FinishedPayload, CertificateStatusPayload, MessageHashPayload,
                 UnknownHandshakePayload>;

// The type a payload stands for: both forms of Certificate, CertificateRequest
// and NewSessionTicket give the one type, a HelloRetryRequest gives
// HelloRetryRequest, an unknown payload its received type.
HandshakeType handshake_type_of(const HandshakeMessagePayload& payload);

// How a message is encoded. Wire is the ordinary encoding (sending, the
// transcript, PSK binders); HrrConfirmation writes a HelloRetryRequest's
// encrypted_client_hello payload as eight zero bytes; CompressedInner, used
// only by encode_client_hello directly, writes the inner ClientHello with the
// listed extensions moved into ech_outer_extensions.
struct EncodingMode {
  enum class Kind : std::uint8_t { Wire, HrrConfirmation, CompressedInner };
  Kind kind = Kind::Wire;
  std::vector<ExtensionType> compressed;  // CompressedInner only

  static EncodingMode wire() { return {}; }
  static EncodingMode hrr_confirmation() { return {Kind::HrrConfirmation, {}}; }
  static EncodingMode compressed_inner(std::vector<ExtensionType> types) {
    return {Kind::CompressedInner, std::move(types)};
  }
};

void encode_handshake_message(const HandshakeMessagePayload& payload, Bytes& out,
                              EncodingMode mode = EncodingMode::wire());
// The ClientHello body alone, without a header.
void encode_client_hello(const ClientHelloPayload& payload, Bytes& out,
                         EncodingMode mode = EncodingMode::wire());
void encode_server_key_exchange(const ServerKeyExchangePayload& payload, Bytes& out);
void encode_server_extensions(const ServerExtensions& extensions, Bytes& out);
void encode_hello_retry_request_extensions(const HelloRetryRequestExtensions& extensions,
                                           Bytes& out);
void encode_certificate_request_extensions(const CertificateRequestExtensions& extensions,
                                           Bytes& out);
void encode_new_session_ticket_extensions(const NewSessionTicketExtensions& extensions, Bytes& out);
// The types the record holds in fields of their own, in wire order; codes
// kept in unrecognised_codes are not included.
std::vector<ExtensionType> server_extension_types(const ServerExtensions& extensions);
bool server_extensions_contain_any(const ServerExtensions& extensions,
                                   std::initializer_list<ExtensionType> types);

// List writers shared by the encoders.
void encode_tls12_certificate_chain(const CertificateChain& chain, Bytes& out);
void encode_tls13_certificate_entries(const std::vector<Tls13CertificateEntry>& entries,
                                      Bytes& out);
void encode_client_certificate_types(const std::vector<ClientCertificateType>& types, Bytes& out);
void encode_distinguished_names(const std::vector<Bytes>& names, Bytes& out);
void encode_psk_binders(const std::vector<Bytes>& binders, Bytes& out);
void encode_certificate_types(const std::vector<CertificateType>& types, Bytes& out);
void encode_signature_schemes(const std::vector<SignatureScheme>& schemes, Bytes& out);
void encode_cert_compression_algorithms(
    const std::vector<CertificateCompressionAlgorithm>& algorithms, Bytes& out);

// List readers shared by the decoders.
Decoded<std::vector<NamedGroup>> read_named_groups(WireReader& r);
Decoded<std::vector<Compression>> read_compressions(WireReader& r);
Decoded<std::vector<ExtensionType>> read_extension_types(WireReader& r);
Decoded<std::vector<Bytes>> read_protocol_names(WireReader& r);
Decoded<std::vector<KeyShareItem>> read_key_shares(WireReader& r);
Decoded<std::vector<Bytes>> read_distinguished_names(WireReader& r);
Decoded<std::vector<Bytes>> read_psk_binders(WireReader& r);
Decoded<std::vector<PskIdentityItem>> read_psk_identities(WireReader& r);
Decoded<std::vector<CertificateType>> read_certificate_types(WireReader& r);
Decoded<std::vector<SignatureScheme>> read_signature_schemes(WireReader& r);
Decoded<std::vector<CertificateCompressionAlgorithm>> read_cert_compression_algorithms(
    WireReader& r);
Decoded<std::vector<CipherSuite>> read_cipher_suites(WireReader& r);

}  // namespace tarnix::tls
