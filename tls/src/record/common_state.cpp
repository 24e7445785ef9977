/*
 * Turns outgoing messages into records and queues them in common.tls_out. tls_send_message picks
 * the path: QUIC takes handshake bytes and alerts unframed, protected messages are split and
 * sealed by the record layer, and the rest go out as plain records. Application data enters
 * through buffer_plaintext, which holds it in a separate queue until sending is allowed. The flags
 * in TlsCommonState carry the outcome between calls, such as exhausted sequence numbers or a
 * wanted key renewal.
 */
#include "tls/record/common_state.hpp"

#include <algorithm>
#include <utility>

namespace tarnix::tls {
namespace {

// A waiting key update is already encoded, so it goes ahead of the record queued now; the peer
// opens records in order. The exchange empties the slot, so it is sent once.
void queue_record(TlsCommonState& common, Bytes record) {
  if (auto waiting = std::exchange(common.waiting_key_update, std::nullopt); waiting)
    common.tls_out.append(std::move(*waiting));
  common.tls_out.append(std::move(record));
}

void send_plain_fragment(TlsCommonState& common, ContentType type, ProtocolVersion version,
                         ByteSpan fragment) {
  SealedRecord record{type, version, RecordPayloadBuffer(fragment.size())};
  record.payload.append(fragment);
  queue_record(common, encode_sealed_record(std::move(record)));
}

void seal_and_queue(TlsCommonState& common, const PlainMessage& fragment) {
  queue_record(common, encode_sealed_record(common.record_layer.seal_outgoing(fragment)));
}

// The alert is encrypted exactly when the record layer is already sealing, and goes out in the
// clear before that.
void send_alert(TlsCommonState& common, AlertLevel level, AlertDescription description) {
  TlsMessage alert{ProtocolVersion::TLSv1_2, AlertMessagePayload{level, description}};
  tls_send_message(common, alert, common.record_layer.is_sealing());
}

}  // namespace

std::expected<void, TlsError> TlsCommonState::set_max_fragment_size(
    std::optional<std::size_t> size) {
  if (!size) {
    max_fragment_len = kMaxFragmentLen;
    return {};
  }
  // The size counts the 5-byte record header, so 32 leaves 27 bytes of payload. The lower bound
  // also keeps max_fragment_len above zero, without which the fragment loops would not advance. A
  // refused size leaves the old value in place.
  if (*size < 32 || *size > kMaxFragmentLen + 5)
    return std::unexpected(TlsError::bad_max_fragment_size());
  max_fragment_len = *size - 5;
  return {};
}

void tls_send_message(TlsCommonState& common, TlsMessage message, bool protect) {
  if (common.is_quic()) {
    if (auto* alert = std::get_if<AlertMessagePayload>(&message.body)) {
      // QUIC carries alerts outside the handshake stream, so just the description is kept, and a
      // later alert replaces an earlier one.
      common.quic_alert = alert->description;
      return;
    }
    QuicHandshakeBytes out{protect, {}};
    encode_message_body(message.body, out.bytes);
    common.quic_handshake_queue.push_back(std::move(out));
    return;
  }
  const PlainRecordMessage plain = message_to_plain(std::move(message));
  if (protect) {
    tls_send_encrypted(common,
                       PlainMessage{plain.type, plain.version, PlaintextChunks(plain.payload)});
    return;
  }
  // rest is a view into plain, and each fragment is copied into its record. An empty payload
  // produces no record.
  ByteSpan rest(plain.payload);
  while (!rest.empty()) {
    auto n = std::min(rest.size(), common.max_fragment_len);
    send_plain_fragment(common, plain.type, plain.version, rest.first(n));
    rest = rest.subspan(n);
  }
}

// Cuts the message into views without copying. With a fragment length of 16384, 40000 bytes become
// 16384, 16384 and 7232.
void tls_send_encrypted(TlsCommonState& common, const PlainMessage& message) {
  const std::size_t total = message.payload.size();
  for (std::size_t at = 0; at < total; at += common.max_fragment_len) {
    auto end = std::min(total, at + common.max_fragment_len);
    tls_send_fragment(common,
                      PlainMessage{message.type, message.version, message.payload.slice(at, end)});
  }
}

bool tls_send_fragment(TlsCommonState& common, const PlainMessage& fragment) {
  // Alerts skip the sequence checks. The close_notify sent from the RenewOrClose case below comes
  // back through this function, and this branch lets it out without entering the switch again.
  if (fragment.type == ContentType::Alert) {
    seal_and_queue(common, fragment);
    return true;
  }
  if (common.send_sequence_exhausted) return false;
  switch (common.record_layer.next_pre_encrypt_action()) {
    case PreEncryptAction::Proceed:
      seal_and_queue(common, fragment);
      return true;
    case PreEncryptAction::RenewOrClose:
      if (common.is_tls13()) {
        // The fragment still goes out under the current keys; write_plaintext sees the flag once
        // the whole write is queued and asks the state for the update.
        common.key_renewal_requested = true;
        seal_and_queue(common, fragment);
        return true;
      }
      // TLS 1.2 cannot renew its keys: close, and refuse this and every
      // later fragment, so the writer learns that the data did not go out.
      send_close_notify(common);
      common.send_sequence_exhausted = true;
      return false;
    // Unlike the case above, nothing is sent here, not even a close_notify.
    case PreEncryptAction::Refuse:
      common.send_sequence_exhausted = true;
      return false;
  }
  return false;
}

std::size_t tls_send_application_data(TlsCommonState& common, const PlaintextChunks& payload,
                                      bool limited) {
  std::size_t length = payload.size();
  // The limit compares plaintext with the sealed bytes already queued, so record overhead can take
  // the queue somewhat past it.
  if (limited) length = common.tls_out.apply_limit(length);
  for (std::size_t at = 0; at < length; at += common.max_fragment_len) {
    auto end = std::min(length, at + common.max_fragment_len);
    // On refusal, at is the start of the refused fragment and so the number of bytes queued before
    // it: 32768 if the third fragment of 16384 is refused.
    if (!tls_send_fragment(common, PlainMessage{ContentType::ApplicationData,
                                                ProtocolVersion::TLSv1_2, payload.slice(at, end)}))
      return at;
  }
  return length;
}

// Hands the error back unchanged, so a caller can send the alert and return the failure in one
// expression. Setting final_alert_sent keeps a later close_notify from following the fatal alert.
TlsError send_fatal_alert(TlsCommonState& common, AlertDescription description, TlsError error) {
  send_alert(common, AlertLevel::Fatal, description);
  common.final_alert_sent = true;
  return error;
}

void send_warning_alert(TlsCommonState& common, AlertDescription description) {
  send_alert(common, AlertLevel::Warning, description);
}

void send_close_notify(TlsCommonState& common) {
  if (common.final_alert_sent) return;
  common.final_alert_sent = true;
  common.close_notify_sent = true;
  send_warning_alert(common, AlertDescription::CloseNotify);
}

std::size_t buffer_plaintext(TlsCommonState& common, const PlaintextChunks& payload,
                             ChunkQueue& pending) {
  // Done here as well as in queue_record, because an empty or held-back payload queues no record.
  // It also comes before the limit is applied, so these bytes count towards it.
  if (auto waiting = std::exchange(common.waiting_key_update, std::nullopt); waiting)
    common.tls_out.append(std::move(*waiting));
  if (common.may_send_application_data) {
    if (payload.empty()) return 0;
    return tls_send_application_data(common, payload, true);
  }
  const std::size_t accepted = pending.apply_limit(payload.size());
  // The payload only views the caller's buffers, so what is held for later must be copied.
  pending.append(payload.slice(0, accepted).to_vec());
  return accepted;
}

void add_message_to_transcript(HandshakeFlight& flight, const HandshakeMessagePayload& payload) {
  const std::size_t start = flight.bytes.size();
  encode_handshake_message(payload, flight.bytes);
  // Hashes just the message added now: if the flight held 100 bytes and grows to 140, bytes 100 to
  // 139 are hashed.
  transcript_hash_add_bytes(flight.transcript, ByteSpan(flight.bytes).subspan(start));
}

// The collected messages leave as one handshake payload, so short ones can share a record.
void send_flight(TlsCommonState& common, HandshakeFlight flight, bool protect) {
  TlsMessage message{ProtocolVersion::TLSv1_2,
                     HandshakeBytes{OpaqueBytes::owned(std::move(flight.bytes))}};
  tls_send_message(common, std::move(message), protect);
}

}  // namespace tarnix::tls
