#include "tls/record/connection_core.hpp"

#include <algorithm>
#include <utility>

#include "tls/fault.hpp"
#include "tls/record/record_header.hpp"

namespace tarnix::tls {
namespace {

// The alert that answers a message that could not be decoded.
AlertDescription alert_for_decode_failure(const InvalidMessage& error) {
  switch (error.kind()) {
    case InvalidMessage::Kind::DuplicateExtension:
    case InvalidMessage::Kind::PreSharedKeyIsNotFinalExtension:
      return AlertDescription::IllegalParameter;
    case InvalidMessage::Kind::UnknownHelloRetryRequestExtension:
      return AlertDescription::UnsupportedExtension;
    default:
      return AlertDescription::DecodeError;
  }
}

bool is_hello_request(const MessageBody& body) {
  const auto* handshake = std::get_if<HandshakeMessage>(&body);
  return handshake && handshake_type_of(handshake->payload) == HandshakeType::HelloRequest;
}

}  // namespace

TlsConnectionCore::TlsConnectionCore(TransportProtocol protocol)
    : common_(protocol), state_(std::unexpected(TlsError::handshake_not_complete())) {}

void TlsConnectionCore::install_state(HandshakeState::Box state) {
  if (!state) internal_fault("installing an empty handshake state");
  state_ = std::move(state);
}

TlsError TlsConnectionCore::fail(TlsError error, Progress& progress) {
  state_ = std::unexpected(error);
  input_.discard(progress.releasable);
  progress.releasable = 0;
  return error;
}

std::expected<TlsIoState, TlsError> TlsConnectionCore::process_records() {
  // The slot holds the placeholder while the state is out working.
  auto taken = std::exchange(state_, std::unexpected(TlsError::handshake_not_complete()));
  if (!taken) {
    state_ = std::unexpected(taken.error());
    return std::unexpected(std::move(taken.error()));
  }
  HandshakeState::Box state = std::move(*taken);

  Progress progress{joiner_.release_mark(), 0};
  for (;;) {
    auto message = next_message(*state, progress);
    if (!message) return std::unexpected(fail(std::move(message.error()), progress));
    if (!*message) break;

    auto next = process_message(std::move(state), **message);
    if (!next) return std::unexpected(fail(std::move(next.error()), progress));
    state = std::move(*next);

    if (common_.close_notify_received) {
      // Whatever follows the peer's closure is ignored.
      progress.releasable = input_.used();
      break;
    }
    // The message was handled and its state owns what it kept: its bytes can
    // go. Only bytes before every joiner piece are ever released.
    input_.discard(progress.releasable);
    progress.examined -= std::min(progress.examined, progress.releasable);
    progress.releasable = 0;
  }
  input_.discard(progress.releasable);
  state_ = std::move(state);
  return io_state(common_);
}

std::optional<InboundPlainMessage> TlsConnectionCore::take_joined(Progress& progress) {
  auto joined = joiner_.take_message();
  if (!joined) return std::nullopt;
  if (joined->released) progress.releasable += *joined->released;
  return InboundPlainMessage{ContentType::Handshake, joined->version,
                             input_.filled().subspan(joined->start, joined->end - joined->start)};
}

std::expected<std::optional<InboundPlainMessage>, TlsError> TlsConnectionCore::next_message(
    HandshakeState& state, Progress& progress) {
  if (auto joined = take_joined(progress)) return joined;

  // Bytes of the records walked in this call that are not yet accounted for.
  std::size_t stepped = 0;
  for (;;) {
    const std::size_t at = progress.examined + stepped;
    auto header = check_record_header(input_.filled().subspan(at));
    if (!header)
      return std::unexpected(alert_for_error(TlsError::invalid_message(header.error()), state));
    if (!*header) return std::nullopt;
    const RecordHeader record = **header;
    MutableByteSpan payload =
        input_.filled_mut().subspan(at + kRecordHeaderLen, record.payload_len);
    stepped += record.record_len();

    // ChangeCipherSpec is never protected; under TLS 1.3 the server may also
    // send an alert in the clear before our first protected record opened
    // (it could not read our ClientHello, say).
    const bool may_stay_plain = record.type == ContentType::ChangeCipherSpec ||
                                (common_.is_tls13() && record.type == ContentType::Alert &&
                                 record.payload_len <= 2 && !common_.record_layer.has_opened());
    InboundPlainMessage plain;
    if (may_stay_plain && !joiner_.active()) {
      plain = InboundPlainMessage{record.type, record.version, payload};
    } else {
      auto opened =
          common_.record_layer.open_incoming(InboundRecord{record.type, record.version, payload});
      if (!opened) {
        if (opened.error().kind() == TlsError::Kind::DecryptError && trial_budget_ &&
            *trial_budget_ >= record.payload_len) {
          // Early data the server refused and we cannot read: skip it.
          *trial_budget_ -= record.payload_len;
          if (!joiner_.aligned())
            return std::unexpected(TlsError::peer_misbehaved(
                PeerMisbehaved::RejectedEarlyDataInterleavedWithHandshakeMessage));
          continue;
        }
        return std::unexpected(alert_for_error(std::move(opened.error()), state));
      }
      // The peer used the last number before the soft limit: we close, but
      // its record is still delivered.
      if (opened->close_before_open) send_close_notify(common_);
      plain = opened->message;
    }

    if (!joiner_.aligned() && plain.type != ContentType::Handshake)
      return std::unexpected(
          TlsError::peer_misbehaved(PeerMisbehaved::MessageInterleavedWithHandshakeMessage));

    if (plain.payload.empty()) {
      if (empty_record_run_ >= kMaxEmptyRecordRun)
        return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::TooManyEmptyFragments));
      ++empty_record_run_;
    } else {
      empty_record_run_ = 0;
    }

    progress.examined += stepped;
    if (plain.type != ContentType::Handshake) {
      progress.releasable += stepped;
      return plain;
    }
    stepped = 0;

    const ByteSpan filled = input_.filled();
    if (plain.payload.data() < filled.data() ||
        plain.payload.data() + plain.payload.size() > filled.data() + filled.size())
      internal_fault("a record decrypter returned plaintext outside the record");
    const auto start = static_cast<std::size_t>(plain.payload.data() - filled.data());
    joiner_.input(filled, start, plain.payload.size(), plain.version, progress.examined);
    // Oversized messages fail the connection without an alert.
    if (auto joined = joiner_.join(input_.filled_mut()); !joined)
      return std::unexpected(TlsError::invalid_message(joined.error()));
    common_.handshake_aligned = joiner_.aligned();
    if (joiner_.has_message()) {
      trial_budget_.reset();
      return take_joined(progress);
    }
  }
}

TlsError TlsConnectionCore::alert_for_error(TlsError error, HandshakeState& state) {
  switch (error.kind()) {
    case TlsError::Kind::InvalidMessage:
      if (common_.is_quic()) {
        common_.quic_alert = AlertDescription::DecodeError;
        return error;
      }
      return send_fatal_alert(common_, AlertDescription::DecodeError, std::move(error));
    case TlsError::Kind::DecryptError:
      state.on_decrypt_error();
      return send_fatal_alert(common_, AlertDescription::BadRecordMac, std::move(error));
    case TlsError::Kind::PeerSentOversizedRecord:
      return send_fatal_alert(common_, AlertDescription::RecordOverflow, std::move(error));
    default:
      return error;
  }
}

HandshakeState::Next TlsConnectionCore::process_message(HandshakeState::Box state,
                                                        const InboundPlainMessage& plain) {
  // Middlebox compatibility: a TLS 1.3 server may send ChangeCipherSpec
  // during the handshake, which we drop, a couple of times at most.
  if (plain.type == ContentType::ChangeCipherSpec && !common_.app_data_receivable &&
      common_.is_tls13()) {
    if (plain.payload.size() != 1 || plain.payload[0] != 0x01)
      return std::unexpected(send_fatal_alert(
          common_, AlertDescription::UnexpectedMessage,
          TlsError::peer_misbehaved(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec)));
    if (common_.middlebox_ccs_allowance == 0)
      return std::unexpected(
          TlsError::peer_misbehaved(PeerMisbehaved::IllegalMiddleboxChangeCipherSpec));
    --common_.middlebox_ccs_allowance;
    return state;
  }

  auto body = decode_tls_message(plain.type, plain.version, plain.payload);
  if (!body)
    return std::unexpected(send_fatal_alert(common_, alert_for_decode_failure(body.error()),
                                            TlsError::invalid_message(body.error())));

  if (const auto* alert = std::get_if<AlertMessagePayload>(&*body)) {
    if (auto handled = handle_alert(common_, *alert); !handled)
      return std::unexpected(std::move(handled.error()));
    return state;
  }

  // We never renegotiate: the first request gets a polite refusal.
  if (!common_.is_tls13() && common_.app_data_receivable && is_hello_request(*body)) {
    if (common_.renegotiation_allowance == 0)
      return std::unexpected(
          TlsError::peer_misbehaved(PeerMisbehaved::TooManyRenegotiationRequests));
    --common_.renegotiation_allowance;
    send_warning_alert(common_, AlertDescription::NoRenegotiation);
    return state;
  }

  HandshakeContext cx{common_, data_};
  HandshakeState& current = *state;
  auto next =
      current.handle_message(std::move(state), cx, TlsMessage{plain.version, std::move(*body)});
  if (!next) {
    const auto kind = next.error().kind();
    if (kind == TlsError::Kind::InappropriateMessage ||
        kind == TlsError::Kind::InappropriateHandshakeMessage)
      return std::unexpected(
          send_fatal_alert(common_, AlertDescription::UnexpectedMessage, std::move(next.error())));
    return next;
  }
  if (!*next) internal_fault("a handshake state returned no successor");
  // The message may point into the input buffer, which moves on now.
  HandshakeState& successor = **next;
  return successor.to_owned_state(std::move(*next));
}

std::expected<void, TlsError> TlsConnectionCore::quic_read_handshake(ByteSpan bytes) {
  const std::size_t start = input_.used();
  input_.append(bytes);
  joiner_.input(input_.filled(), start, bytes.size(), ProtocolVersion::TLSv1_3, input_.used());
  if (auto joined = joiner_.join(input_.filled_mut()); !joined)
    return std::unexpected(TlsError::invalid_message(joined.error()));
  // The states check this before every key change; no record walk sets it
  // here, since QUIC bytes never pass through one.
  common_.handshake_aligned = joiner_.aligned();
  auto processed = process_records();
  if (!processed) return std::unexpected(std::move(processed.error()));
  return {};
}

}  // namespace tarnix::tls
