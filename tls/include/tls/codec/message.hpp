// A TLS message as the client holds it: the record version and a body that is
// an alert, a handshake message, joined raw handshake bytes, a
// ChangeCipherSpec or application data; the body's wire encoding, and the
// decoding of one received plaintext message.
#pragma once

#include <variant>

#include "tls/codec/handshake_payload.hpp"

namespace tarnix::tls {

struct AlertMessagePayload {
  AlertLevel level{};
  AlertDescription description{};
  friend bool operator==(const AlertMessagePayload&, const AlertMessagePayload&) = default;
};

struct ChangeCipherSpecPayload {
  friend bool operator==(const ChangeCipherSpecPayload&, const ChangeCipherSpecPayload&) = default;
};

// A handshake message together with its encoding (type, u24 length, body),
// which is what the transcript hashes. A received message refers to the bytes
// it was decoded from; a built one owns its encoding.
struct HandshakeMessage {
  HandshakeMessagePayload payload;
  OpaqueBytes encoded;
  friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

// One or more whole handshake messages kept as their encoded bytes.
struct HandshakeBytes {
  OpaqueBytes bytes;
  friend bool operator==(const HandshakeBytes&, const HandshakeBytes&) = default;
};

struct ApplicationDataPayload {
  OpaqueBytes bytes;
  friend bool operator==(const ApplicationDataPayload&, const ApplicationDataPayload&) = default;
};

using MessageBody = std::variant<AlertMessagePayload, HandshakeMessage, HandshakeBytes,
                                 ChangeCipherSpecPayload, ApplicationDataPayload>;

struct TlsMessage {
  ProtocolVersion version = ProtocolVersion::TLSv1_2;
  MessageBody body;
  friend bool operator==(const TlsMessage&, const TlsMessage&) = default;
};

// The record content type that carries the body; joined handshake bytes are
// Handshake.
ContentType content_type_of(const MessageBody& body);

// Appends the body's wire bytes: an alert's level and description, a
// handshake message's stored encoding, raw bytes as they are, and the single
// byte 01 of a ChangeCipherSpec.
void encode_message_body(const MessageBody& body, Bytes& out);

// A message on its way to the record layer: content type, record version
// and the encoded payload, owned.
struct PlainRecordMessage {
  ContentType type{};
  ProtocolVersion version{};
  Bytes payload;
};
// Consumes the message: application data is moved over (copied when it still
// refers to received bytes), every other body is encoded.
PlainRecordMessage message_to_plain(TlsMessage message);

// A handshake body built from a payload: encoded for the wire and kept
// together with its encoding.
MessageBody handshake_message_body(HandshakeMessagePayload payload);

// Decodes one whole plaintext message. The handshake body form depends on the
// version given: TLS 1.3 selects the TLS 1.3 forms of Certificate,
// CertificateRequest and NewSessionTicket, any other version the TLS 1.2 forms.
// The result may refer to `payload` and must not outlive it.
Decoded<MessageBody> decode_tls_message(ContentType type, ProtocolVersion version,
                                        ByteSpan payload);

// A TLS 1.2 ServerKeyExchange's parameters (without the signature), read once
// the suite's key exchange is known. Bytes after the parameters are
// InvalidDhParams for either algorithm.
using ServerKxParams = std::variant<ServerEcdhParams, ServerDhParams>;
Decoded<ServerKxParams> decode_server_kx_params(KeyExchangeAlgorithm algorithm, ByteSpan params);

}  // namespace tarnix::tls
