// The TLS 1.3 client after a QUIC handshake. The QUIC transport protects its
// packets with the secrets the handshake handed over and updates its keys on
// its own, so TLS only stores the server's session tickets from here on.
#include "tls/handshake/tls13_states.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {

HandshakeState::Next Tls13QuicTraffic::handle_message(Box self, HandshakeContext& cx,
                                                      TlsMessage message) {
  const auto* ticket = handshake_payload<Tls13NewSessionTicketPayload>(message);
  if (!ticket)
    return std::unexpected(unexpected_handshake(message, {HandshakeType::NewSessionTicket}));
  if (auto stored = tls13_store_new_ticket(data, cx.common, *ticket); !stored)
    return std::unexpected(std::move(stored.error()));
  return self;
}

std::expected<void, TlsError> Tls13QuicTraffic::export_keying_material(
    MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const {
  return data.key_schedule.export_keying_material(output, label, context);
}

std::expected<std::unique_ptr<OffloadState>, TlsError> Tls13QuicTraffic::into_offload_state(
    Box self) {
  (void)self.release();
  return std::unique_ptr<OffloadState>(this);
}

std::expected<ExtractedTrafficKeys, TlsError> Tls13QuicTraffic::update_secrets(
    TrafficDirection direction) {
  (void)direction;
  return std::unexpected(TlsError::general("KeyUpdate is not supported for QUIC connections"));
}

std::expected<void, TlsError> Tls13QuicTraffic::handle_new_session_ticket(
    HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) {
  return tls13_store_new_ticket(data, cx.common, ticket);
}

}  // namespace tarnix::tls
