/*
 * Moves the sending direction to its next traffic secret, sealing the key update message under the
 * old key before the new one is installed, so that the peer can still read the notice.
 */
#include "tls/keys/key_update.hpp"

#include <utility>

namespace tarnix::tls {

void update_sending_key_and_notify(TlsCommonState& common, KeyScheduleTraffic& schedule) {
  SecretBlock secret = schedule.next_traffic_secret(common.side);

  TlsMessage key_update{
      ProtocolVersion::TLSv1_3,
      handshake_message_body(KeyUpdatePayload{KeyUpdateRequest::UpdateNotRequested})};
  const PlainRecordMessage plain = message_to_plain(std::move(key_update));
  const PlainMessage fragment{plain.type, plain.version, PlaintextChunks(plain.payload)};
  // The sealed record is only stored here, not sent.
  common.waiting_key_update = encode_sealed_record(common.record_layer.seal_outgoing(fragment));

  schedule.set_traffic_encrypter(secret, common.record_layer);
  secret.wipe();
}

}  // namespace tarnix::tls
