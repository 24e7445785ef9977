/*
 * Gives a message its record form. handshake_message_body encodes a handshake payload once and
 * keeps the bytes beside it; encode_message_body later writes those stored bytes, and
 * message_to_plain joins content type, version and bytes into a plain record.
 */
#include "tls/codec/message.hpp"

#include <utility>

#include "tls/codec/wire_writer.hpp"

namespace tarnix::tls {
namespace {

// Joins several lambdas into one visitor. A body alternative that no lambda accepts fails to
// compile, so a new one must be handled in each visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

ContentType content_type_of(const MessageBody& body) {
  return std::visit(
      Overloaded{
          [](const AlertMessagePayload&) { return ContentType::Alert; },
          [](const HandshakeMessage&) { return ContentType::Handshake; },
          [](const HandshakeBytes&) { return ContentType::Handshake; },
          [](const ChangeCipherSpecPayload&) { return ContentType::ChangeCipherSpec; },
          [](const ApplicationDataPayload&) { return ContentType::ApplicationData; },
      },
      body);
}

void encode_message_body(const MessageBody& body, Bytes& out) {
  std::visit(Overloaded{
                 [&](const AlertMessagePayload& alert) {
                   put_code(alert.level, out);
                   put_code(alert.description, out);
                 },
                 [&](const HandshakeMessage& message) { put_raw(message.encoded.view(), out); },
                 [&](const HandshakeBytes& bytes) { put_raw(bytes.bytes.view(), out); },
                 [&](const ChangeCipherSpecPayload&) { put_u8(1, out); },
                 [&](const ApplicationDataPayload& data) { put_raw(data.bytes.view(), out); },
             },
             body);
}

MessageBody handshake_message_body(HandshakeMessagePayload payload) {
  Bytes encoded;
  // Encoding must come before the return, which moves the payload away.
  encode_handshake_message(payload, encoded, EncodingMode::wire());
  return HandshakeMessage{std::move(payload), OpaqueBytes::owned(std::move(encoded))};
}

PlainRecordMessage message_to_plain(TlsMessage message) {
  PlainRecordMessage plain{content_type_of(message.body), message.version, {}};
  if (auto* data = std::get_if<ApplicationDataPayload>(&message.body)) {
    auto owned = std::move(data->bytes).into_owned();
    // The view points into owned, which must stay alive until assign has copied the bytes.
    auto view = owned.view();
    plain.payload.assign(view.begin(), view.end());
  } else {
    encode_message_body(message.body, plain.payload);
  }
  return plain;
}

}  // namespace tarnix::tls
