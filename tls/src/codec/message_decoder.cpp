/*
 * Decodes the payload of one record into a message body. decode_tls_message picks a decoder by
 * content type; a handshake message then passes through its header, a body reader bounded by the
 * declared length, and a choice by type and version. Application data and the encoded form of a
 * handshake message borrow the input, so its buffer must outlive them. The parameters of a
 * ServerKeyExchange take a second step, decode_server_kx_params, once the key exchange algorithm
 * is known.
 */
#include <utility>

#include "tls/codec/message.hpp"

namespace tarnix::tls {
namespace {

using K = InvalidMessage::Kind;

// Lifts a reader's record into the payload variant (or passes its error on).
template <class T, class Wrap>
Decoded<HandshakeMessagePayload> lift(Decoded<T> read, Wrap&& wrap) {
  if (!read) return fail(read.error());
  return HandshakeMessagePayload(wrap(std::move(*read)));
}
// For records that are payload alternatives themselves and need no wrapping.
template <class T>
Decoded<HandshakeMessagePayload> lift(Decoded<T> read) {
  return lift(std::move(read), [](T value) { return value; });
}

// The caller builds the payload up front; it is returned only if the body holds no bytes.
Decoded<HandshakeMessagePayload> empty_body(WireReader& body, std::string_view name,
                                            HandshakeMessagePayload payload) {
  if (auto end = body.expect_empty(name); !end) return fail(end.error());
  return payload;
}

// Both messages open with a version and a random, and only the random tells which layout follows.
// The body readers start at the session id, so the version, and for a real ServerHello the random,
// are filled in afterwards by the wrapping lambdas. A retry does not store its random, which is
// always the constant.
Decoded<HandshakeMessagePayload> read_server_hello_or_retry(WireReader& body) {
  auto version = read_protocol_version(body);
  if (!version) return fail(version.error());
  auto random = read_random(body);
  if (!random) return fail(random.error());
  if (*random == kHelloRetryRequestRandom) {
    return lift(read_hello_retry_request_body(body), [&](HelloRetryRequest hrr) {
      hrr.legacy_version = *version;
      return hrr;
    });
  }
  return lift(read_server_hello_body(body), [&](ServerHelloPayload hello) {
    hello.legacy_version = *version;
    hello.random = *random;
    return hello;
  });
}

// The tls13 flag matters for three types, NewSessionTicket, Certificate and CertificateRequest,
// whose layouts differ between versions. Readers of structured bodies may leave bytes behind;
// decode_handshake rejects those.
Decoded<HandshakeMessagePayload> read_handshake_body(HandshakeType type, bool tls13,
                                                     WireReader& body) {
  using T = HandshakeType;
  switch (type) {
    case T::HelloRequest:
      // A HelloRequest with content is not an error here: its bytes are kept as an unknown payload
      // under the same type.
      if (!body.any_left()) return HelloRequestPayload{};
      return UnknownHandshakePayload{type, read_opaque_rest(body)};
    case T::ClientHello:
      return lift(read_client_hello(body));
    case T::ServerHello:
      return read_server_hello_or_retry(body);
    case T::NewSessionTicket:
      if (tls13) return lift(read_tls13_new_session_ticket(body));
      return lift(read_tls12_new_session_ticket(body));
    case T::EndOfEarlyData:
      return empty_body(body, "EndOfEarlyData", EndOfEarlyDataPayload{});
    case T::HelloRetryRequest:
      // Only ever a ServerHello with the special random on the wire.
      return fail(InvalidMessage::unexpected_message("HelloRetryRequest"));
    case T::EncryptedExtensions:
      return lift(read_server_extensions(body), [](ServerExtensions extensions) {
        return EncryptedExtensionsPayload{std::move(extensions)};
      });
    case T::Certificate:
      if (tls13) return lift(read_tls13_certificate(body));
      return lift(read_tls12_certificate_chain(body));
    case T::ServerKeyExchange:
      // Its layout depends on the suite's key exchange, known only to the
      // handshake state.
      return ServerKeyExchangePayload{read_remaining_payload(body)};
    case T::CertificateRequest:
      if (tls13) return lift(read_tls13_certificate_request(body));
      return lift(read_tls12_certificate_request(body));
    case T::ServerHelloDone:
      return empty_body(body, "ServerHelloDone", ServerHelloDonePayload{});
    case T::CertificateVerify:
      return lift(read_digitally_signed(body), [](DigitallySigned signed_content) {
        return CertificateVerifyPayload{std::move(signed_content)};
      });
    case T::ClientKeyExchange:
      // Kept raw, since the layout of this message also depends on the key exchange.
      return ClientKeyExchangePayload{read_opaque_rest(body)};
    case T::Finished:
      return FinishedPayload{read_opaque_rest(body)};
    case T::CertificateStatus:
      return lift(read_certificate_status(body));
    case T::KeyUpdate:
      // An unknown request value is the receiving state's to judge.
      return lift(read_key_update_request(body),
                  [](KeyUpdateRequest request) { return KeyUpdatePayload{request}; });
    case T::CompressedCertificate:
      return lift(read_compressed_certificate(body));
    case T::MessageHash:
      // Exists only inside the transcript after a HelloRetryRequest.
      return fail(InvalidMessage::unexpected_message("MessageHash"));
    default:
      // HelloVerifyRequest, CertificateURL and unnamed types.
      return UnknownHandshakePayload{type, read_opaque_rest(body)};
  }
}

// Four header bytes come first, a type and a 24-bit length: 14 00 00 0C announces a Finished
// message with a 12-byte body.
Decoded<MessageBody> decode_handshake(ProtocolVersion version, ByteSpan payload) {
  WireReader r(payload);
  auto type = read_code<HandshakeType>(r);
  if (!type) return fail(type.error());
  auto length = r.u24();
  if (!length) return fail(length.error());
  // Later reads go through this bounded reader, so a field inside the message cannot run past the
  // declared length.
  auto body = r.sub(*length);
  if (!body) return fail(body.error());
  // Only an exact TLSv1_3 selects the 1.3 layouts; every other version value gets the 1.2 ones.
  auto decoded = read_handshake_body(*type, version == ProtocolVersion::TLSv1_3, *body);
  if (!decoded) return fail(decoded.error());
  // The fields must fill the declared length exactly. A CertificateVerify whose length is one more
  // than its scheme and signature need fails here.
  if (auto end = body->expect_empty("HandshakeMessagePayload"); !end) return fail(end.error());
  // The borrowed span starts at the header, not at the body.
  return HandshakeMessage{std::move(*decoded), OpaqueBytes::borrowed(payload)};
}

Decoded<MessageBody> decode_change_cipher_spec(ByteSpan payload) {
  WireReader r(payload);
  auto value = r.u8();
  if (!value) return fail(value.error());
  // The message is the single byte 1: any other value fails here, and a second byte fails the
  // check below.
  if (*value != 1) return fail(K::InvalidCcs);
  if (auto end = r.expect_empty("ChangeCipherSpecPayload"); !end) return fail(end.error());
  return ChangeCipherSpecPayload{};
}

Decoded<MessageBody> decode_alert(ByteSpan payload) {
  WireReader r(payload);
  auto level = read_code<AlertLevel>(r);
  if (!level) return fail(level.error());
  auto description = read_code<AlertDescription>(r);
  if (!description) return fail(description.error());
  // An alert is exactly two bytes, so two alerts in one payload are rejected.
  if (auto end = r.expect_empty("AlertMessagePayload"); !end) return fail(end.error());
  return AlertMessagePayload{*level, *description};
}

}  // namespace

Decoded<MessageBody> decode_tls_message(ContentType type, ProtocolVersion version,
                                        ByteSpan payload) {
  switch (type) {
    case ContentType::ApplicationData:
      // No content check is made, and an empty payload is accepted.
      return ApplicationDataPayload{OpaqueBytes::borrowed(payload)};
    case ContentType::ChangeCipherSpec:
      return decode_change_cipher_spec(payload);
    case ContentType::Alert:
      return decode_alert(payload);
    case ContentType::Handshake:
      return decode_handshake(version, payload);
    default:
      return fail(K::InvalidContentType);
  }
}

// The span must end with the last parameter: a signature following it would count as leftover
// bytes and give InvalidDhParams.
Decoded<ServerKxParams> decode_server_kx_params(KeyExchangeAlgorithm algorithm, ByteSpan params) {
  WireReader r(params);
  // Starting from an error means that an algorithm with no case below is refused.
  Decoded<ServerKxParams> read = fail(K::InvalidDhParams);
  switch (algorithm) {
    case KeyExchangeAlgorithm::ECDHE: {
      auto ecdh = read_server_ecdh_params(r);
      read = ecdh ? Decoded<ServerKxParams>(std::move(*ecdh)) : fail(ecdh.error());
      break;
    }
    case KeyExchangeAlgorithm::DHE: {
      auto dh = read_server_dh_params(r);
      read = dh ? Decoded<ServerKxParams>(std::move(*dh)) : fail(dh.error());
      break;
    }
  }
  // An error from the parameter reader is returned unchanged; this test applies only after a
  // successful read.
  if (read && r.any_left()) return fail(K::InvalidDhParams);
  return read;
}

}  // namespace tarnix::tls
