// The connection core: what turns received bytes into work for the handshake
// state and queued records back into bytes for the transport. It cuts
// records out of the input buffer, opens protected ones, joins handshake
// messages split over records, handles ChangeCipherSpec and alerts itself,
// hands every other message to the current handshake state, and reports the
// connection's I/O state. The client connection owns one and installs the
// first handshake state; the asynchronous adapter drives it through the read
// and write helpers at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "tls/codec/message.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/handshake/handshake_state.hpp"
#include "tls/record/chunk_queue.hpp"
#include "tls/record/common_state.hpp"
#include "tls/record/input_buffer.hpp"
#include "tls/record/joiner.hpp"
#include "tls/record/record_cipher.hpp"

namespace tarnix::tls {

// What a processing call leaves for its caller.
struct TlsIoState {
  // Bytes of queued records not yet written to the transport.
  std::size_t pending_tls_bytes = 0;
  // Received plaintext not yet read.
  std::size_t readable_plaintext_bytes = 0;
  // close_notify has been received.
  bool peer_closed = false;
  friend bool operator==(const TlsIoState&, const TlsIoState&) = default;
};

TlsIoState io_state(const TlsCommonState& common);

// A received alert: a close_notify once application data may arrive marks the
// peer closed; a fatal alert ends the connection; a warning uses up one of the
// few the peer is allowed, and under TLS 1.3 only user_canceled may be one.
std::expected<void, TlsError> handle_alert(TlsCommonState& common,
                                           const AlertMessagePayload& alert);

class TlsConnectionCore {
 public:
  // Consecutive empty records tolerated; the next one fails.
  static constexpr std::uint8_t kMaxEmptyRecordRun = 32;

  explicit TlsConnectionCore(TransportProtocol protocol = TransportProtocol::Tcp);

  // The state that handles the first received message. Until one is
  // installed, processing fails with HandshakeNotComplete.
  void install_state(HandshakeState::Box state);
  // The connection's own data, handed to every state with the common state.
  void set_connection_data(ClientConnectionData* data) { data_ = data; }

  TlsCommonState& common() { return common_; }
  const TlsCommonState& common() const { return common_; }
  TlsInputBuffer& input() { return input_; }
  const TlsInputBuffer& input() const { return input_; }
  const HandshakeJoiner& joiner() const { return joiner_; }
  // The current state, or null once the connection has failed.
  HandshakeState* state() { return state_ ? state_->get() : nullptr; }
  // The error that ended the connection, if it has.
  const TlsError* error() const { return state_ ? nullptr : &state_.error(); }

  // After the server refused early data, records that fail to open are
  // dropped while their lengths fit in this many bytes; it ends with the
  // next complete handshake message.
  void set_trial_decryption_budget(std::optional<std::size_t> bytes) { trial_budget_ = bytes; }
  std::optional<std::size_t> trial_decryption_budget() const { return trial_budget_; }

  // Processes every complete record in the input buffer. The first error
  // ends the connection: it stays in place of the state and every later
  // call returns an equal copy without looking at the buffer. Any alert for
  // the failure is already queued in tls_out; the caller writes it out once.
  std::expected<TlsIoState, TlsError> process_records();

  // QUIC: handshake bytes from CRYPTO frames, without record framing.
  std::expected<void, TlsError> quic_read_handshake(ByteSpan bytes);

  // -- For the asynchronous adapter --

  // More bytes are worth reading: no received plaintext waits, the peer has
  // not closed, and either the handshake lets us send application data or
  // nothing of ours waits to be written first.
  bool wants_read() const;
  bool wants_write() const { return !common_.tls_out.empty(); }

  // One read from the transport into the input buffer (0: end of stream,
  // or nothing read because close_notify has arrived). Refused while more
  // received plaintext waits than its limit allows.
  template <TransportReader Reader>
  std::expected<std::size_t, TlsReadError> read_tls(Reader&& reader) {
    const auto& plaintext = common_.plaintext_in;
    if (plaintext.limit() && plaintext.queued_len() > *plaintext.limit())
      return std::unexpected(TlsReadError{TlsReadError::Kind::PlaintextBufferFull, {}});
    if (common_.close_notify_received) return 0;
    return tls_prepare_read_buffer(input_, reader, joiner_.active());
  }
  // One vectored write of queued records (see ChunkQueue::write_to).
  template <class Writer>
  std::expected<std::size_t, ChunkWriteError> write_tls(Writer&& writer) {
    return common_.tls_out.write_to(writer);
  }
  // Copies received plaintext into `out`; returns the count (0 when none
  // waits).
  std::size_t read_plaintext(MutableByteSpan out);
  // Application data from the caller's buffers, sent at once or kept in
  // `pending` until the handshake allows it. Returns the bytes accepted. A
  // key renewal the send path asked for is started here.
  std::size_t write_plaintext(std::span<const ByteSpan> buffers, ChunkQueue& pending);

 private:
  // How far one processing call got: bytes of the buffer already walked
  // (records taken or joined), and bytes at the front that may be dropped.
  struct Progress {
    std::size_t examined = 0;
    std::size_t releasable = 0;
  };

  std::expected<std::optional<InboundPlainMessage>, TlsError> next_message(HandshakeState& state,
                                                                           Progress& progress);
  std::optional<InboundPlainMessage> take_joined(Progress& progress);
  TlsError alert_for_error(TlsError error, HandshakeState& state);
  HandshakeState::Next process_message(HandshakeState::Box state, const InboundPlainMessage& plain);
  TlsError fail(TlsError error, Progress& progress);

  TlsCommonState common_;
  HandshakeState::Next state_;
  TlsInputBuffer input_;
  HandshakeJoiner joiner_;
  ClientConnectionData* data_ = nullptr;
  std::uint8_t empty_record_run_ = 0;
  std::optional<std::size_t> trial_budget_;
};

}  // namespace tarnix::tls
