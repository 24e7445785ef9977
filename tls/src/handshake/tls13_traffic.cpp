// The TLS 1.3 client after its handshake: application data, the server's
// session tickets, and key updates in both directions.
#include <limits>

#include "tls/handshake/tls13_states.hpp"
#include "tls/keys/key_update.hpp"
#include "tls/keys/tls13_ticket.hpp"
#include "tls13_message_access.hpp"

namespace tarnix::tls {
namespace {

// How many KeyUpdates may arrive between two application-data records.
constexpr std::uint8_t kKeyUpdateAllowance = 32;

// Keys are not stored anywhere ready to hand out, so they are derived afresh from the traffic
// secret and then put by the AEAD into its own exported form.
ExtractedTrafficKeys extract_traffic_keys(const Tls13CipherSuite& suite,
                                          const SecretBlock& secret) {
  const TrafficKeyIvPair pair = derive_traffic_key_iv(suite, secret);
  return suite.aead->extract_keys(pair.key, pair.iv);
}

}  // namespace

// Shared by the TCP and QUIC states, for tickets that arrive as messages and for those passed in
// through handle_new_session_ticket.
std::expected<void, TlsError> tls13_store_new_ticket(Tls13TrafficData& data,
                                                     const TlsCommonState& common,
                                                     const Tls13NewSessionTicketPayload& ticket) {
  // The count comes before every exit below, so a ticket that is then dropped or fails to be
  // stored is counted too. It stops at the maximum instead of wrapping to zero.
  if (data.tls13_tickets_received < std::numeric_limits<std::uint32_t>::max())
    ++data.tls13_tickets_received;
  const TlsClientConfig& config = *data.config;
  // A missing clock is an error even when there is no store, because this check comes first. A
  // missing store is not an error: the ticket is dropped and the connection goes on.
  if (!config.time_provider) return std::unexpected(TlsError::failed_to_get_current_time());
  if (!data.session_store) return {};
  const Tls13TicketFacts facts{
      .server_name = data.server_name,
      .protocol = common.protocol,
      .time = *config.time_provider,
      .store = *data.session_store,
      .server_cert_chain = data.peer_certificates,
      .server_cert_verifier = config.server_cert_verifier,
      .client_cert_resolver = config.client_cert_resolver,
      .quic_params = common.is_quic() ? common.quic_peer_transport_parameters : std::nullopt,
  };
  return store_tls13_ticket(data.key_schedule, ticket, facts);
}

HandshakeState::Next Tls13Traffic::handle_message(Box self, HandshakeContext& cx,
                                                  TlsMessage message) {
  auto& common = cx.common;

  if (const auto* app = std::get_if<ApplicationDataPayload>(&message.body)) {
    // Even an empty record refills the allowance. With 32 left, 32 KeyUpdates in a row are
    // accepted and the 33rd is refused, unless application data arrives in between.
    common.key_update_allowance = kKeyUpdateAllowance;
    const auto bytes = app->bytes.view();
    if (!bytes.empty()) common.plaintext_in.append(Bytes(bytes.begin(), bytes.end()));
    return self;
  }

  if (const auto* ticket = handshake_payload<Tls13NewSessionTicketPayload>(message)) {
    if (auto stored = tls13_store_new_ticket(data, common, *ticket); !stored)
      return std::unexpected(std::move(stored.error()));
    return self;
  }

  if (const auto* update = handshake_payload<KeyUpdatePayload>(message)) {
    if (common.is_quic())
      return std::unexpected(send_fatal_alert(
          common, AlertDescription::UnexpectedMessage,
          TlsError::peer_misbehaved(PeerMisbehaved::KeyUpdateReceivedInQuicConnection)));
    // The read key changes below, so no handshake bytes may be left over behind this message: they
    // would have come under the old key.
    if (auto aligned = check_handshake_aligned(common); !aligned)
      return std::unexpected(std::move(aligned.error()));
    // The connection core answers this one with its own alert.
    if (common.key_update_allowance == 0)
      return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::TooManyKeyUpdateRequests));
    // Spent before the request value is looked at, and for both kinds of update, whether or not
    // the peer wants an answer.
    --common.key_update_allowance;

    switch (update->request) {
      case KeyUpdateRequest::UpdateNotRequested:
        break;
      case KeyUpdateRequest::UpdateRequested:
        // One answer covers any number of requests until it has left.
        if (!common.waiting_key_update) update_sending_key_and_notify(common, data.key_schedule);
        break;
      default:
        return std::unexpected(
            send_fatal_alert(common, AlertDescription::IllegalParameter,
                             TlsError::invalid_message(InvalidMessage::Kind::InvalidKeyUpdate)));
    }
    // The peer has already moved to its next sending key, whichever value it sent, so the read
    // side must follow. An unknown value has returned above and leaves the read key alone.
    data.key_schedule.update_decrypter(common);
    return self;
  }

  return std::unexpected(inappropriate_handshake_message(
      message.body, {ContentType::ApplicationData, ContentType::Handshake},
      {HandshakeType::NewSessionTicket, HandshakeType::KeyUpdate}));
}

std::expected<void, TlsError> Tls13Traffic::export_keying_material(
    MutableByteSpan output, ByteSpan label, std::optional<ByteSpan> context) const {
  return data.key_schedule.export_keying_material(output, label, context);
}

// The order matters: the request must leave under the current key, since the peer learns of the
// change only by reading it. Only the sending key moves here; the read key moves in handle_message
// when the peer's own KeyUpdate arrives.
std::expected<void, TlsError> Tls13Traffic::request_key_update(TlsCommonState& common) {
  if (auto aligned = check_handshake_aligned(common); !aligned)
    return std::unexpected(std::move(aligned.error()));
  tls_send_message(
      common, built_handshake_message(KeyUpdatePayload{KeyUpdateRequest::UpdateRequested}), true);
  data.key_schedule.update_encrypter(common);
  return {};
}

std::expected<ExtractedSecrets, TlsError> Tls13Traffic::take_traffic_secrets(
    const TlsCommonState& common) const {
  if (!data.config->allow_secret_extraction)
    return std::unexpected(TlsError::general("secret extraction is not enabled"));
  const Tls13CipherSuite& suite = data.key_schedule.suite();
  // This is the client, so its own secret protects tx and the server's protects rx. Each key goes
  // out with the current sequence number of its direction, because record nonces are built from
  // both and whoever takes over must continue at that number.
  return ExtractedSecrets{
      .tx = {common.record_layer.send_seq(),
             extract_traffic_keys(suite, data.key_schedule.client_application_traffic_secret())},
      .rx = {common.record_layer.recv_seq(),
             extract_traffic_keys(suite, data.key_schedule.server_application_traffic_secret())},
  };
}

// The box owns this very object. It gives up ownership first, and the same object is then wrapped
// again under its other interface; without the release two owners would delete it.
std::expected<std::unique_ptr<OffloadState>, TlsError> Tls13Traffic::into_offload_state(Box self) {
  (void)self.release();
  return std::unique_ptr<OffloadState>(this);
}

// Directions are seen from the client: Transmit takes the client's next secret, the other
// direction the server's. No sequence number is returned, unlike in take_traffic_secrets.
std::expected<ExtractedTrafficKeys, TlsError> Tls13Traffic::update_secrets(
    TrafficDirection direction) {
  const SecretBlock next = data.key_schedule.next_traffic_secret(
      direction == TrafficDirection::Transmit ? Side::Client : Side::Server);
  return extract_traffic_keys(data.key_schedule.suite(), next);
}

std::expected<void, TlsError> Tls13Traffic::handle_new_session_ticket(
    HandshakeContext& cx, const Tls13NewSessionTicketPayload& ticket) {
  return tls13_store_new_ticket(data, cx.common, ticket);
}

}  // namespace tarnix::tls
