// The TLS 1.2 client after its handshake: application data, the keying
// material exporter, and handing the traffic keys to another record engine.
// TLS 1.2 has no key updates and no tickets after the handshake.
#include "tls/handshake/tls12_states.hpp"

namespace tarnix::tls {
namespace {

// How many KeyUpdates may arrive between two application-data records.
constexpr std::uint8_t kKeyUpdateAllowance = 32;

}  // namespace

HandshakeState::Next Tls12Traffic::handle_message(Box self, HandshakeContext& cx,
                                                  TlsMessage message) {
  const auto* app = std::get_if<ApplicationDataPayload>(&message.body);
  if (!app)
    return std::unexpected(inappropriate_message(message.body, {ContentType::ApplicationData}));
  cx.common.key_update_allowance = kKeyUpdateAllowance;
  const auto bytes = app->bytes.view();
  if (!bytes.empty()) cx.common.plaintext_in.append(Bytes(bytes.begin(), bytes.end()));
  return self;
}

std::expected<void, TlsError> Tls12Traffic::export_keying_material(
    MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const {
  secrets.export_keying_material(output, label, context);
  return {};
}

std::expected<ExtractedSecrets, TlsError> Tls12Traffic::take_traffic_secrets(
    const TlsCommonState& common) const {
  if (!config->allow_secret_extraction)
    return std::unexpected(TlsError::general("secret extraction is not enabled"));
  auto keys = secrets.extract_secrets();
  if (!keys) return std::unexpected(std::move(keys.error()));
  return ExtractedSecrets{
      .tx = {common.record_layer.send_seq(), std::move(keys->first)},
      .rx = {common.record_layer.recv_seq(), std::move(keys->second)},
  };
}

std::expected<std::unique_ptr<OffloadState>, TlsError> Tls12Traffic::into_offload_state(Box self) {
  (void)self.release();
  return std::unique_ptr<OffloadState>(this);
}

std::expected<ExtractedTrafficKeys, TlsError> Tls12Traffic::update_secrets(TrafficDirection) {
  return std::unexpected(
      TlsError::general("TLS 1.2 connections do not support traffic secret updates"));
}

std::expected<void, TlsError> Tls12Traffic::handle_new_session_ticket(
    HandshakeContext&, const Tls13NewSessionTicketPayload&) {
  return std::unexpected(TlsError::general(
      "TLS 1.2 session tickets may not be sent once the handshake has completed"));
}

}  // namespace tarnix::tls
