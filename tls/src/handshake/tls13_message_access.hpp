// Small helpers of the TLS 1.3 client states: the payload of a received
// handshake message, and a built handshake message ready to send.
#pragma once

#include <variant>

#include "tls/client/connection_data.hpp"
#include "tls/codec/message.hpp"
#include "tls/handshake/handshake_state.hpp"

namespace tarnix::tls {

// The message's handshake payload when it is a T, else null.
template <class T>
const T* handshake_payload(const TlsMessage& message) {
  const auto* handshake = std::get_if<HandshakeMessage>(&message.body);
  return handshake ? std::get_if<T>(&handshake->payload) : nullptr;
}

inline TlsError unexpected_handshake(const TlsMessage& message,
                                     std::vector<HandshakeType> expected) {
  return inappropriate_handshake_message(message.body, {ContentType::Handshake},
                                         std::move(expected));
}

inline TlsMessage built_handshake_message(HandshakeMessagePayload payload) {
  return TlsMessage{ProtocolVersion::TLSv1_2, handshake_message_body(std::move(payload))};
}

// The connection data, or defaults when a caller runs a state without it.
inline ClientConnectionData& connection_data(HandshakeContext& cx, ClientConnectionData& fallback) {
  return cx.data ? *cx.data : fallback;
}

}  // namespace tarnix::tls
