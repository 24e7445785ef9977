/*
 * Moves application bytes between a caller and a byte stream by way of the TLS connection core, as
 * coroutines for reading, writing, flushing and shutting down. Reads drain plaintext the core
 * already holds before they go to the transport; writes turn caller bytes into records in the
 * core's tls_out queue and then write that queue out. A stream that starts in the Early state
 * first sends early data, and its write side must finish the handshake before reads get anything,
 * with early_done_ as the signal between the two. The stream state records which directions are
 * closed.
 */
#include "tls/async/client_stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <vector>

#include "transport_io.hpp"

namespace tarnix::tls {

using base::IoError;
using base::IoKind;
using base::IoResult;

namespace {

// The link explains why a stream without close_notify may have been cut short.
// TLS 1.2 has no key update: a connection that used up its sending sequence
// numbers was closed, and what was not sent is reported, never dropped.
IoError sequence_exhausted() {
  return IoError::custom(IoKind::BrokenPipe,
                         "TLS 1.2 record sequence numbers exhausted; the connection was closed");
}

IoError missing_close_notify() {
  return IoError::custom(IoKind::UnexpectedEof,
                         "peer closed connection without sending TLS close_notify: "
                         "https://www.rfc-editor.org/rfc/rfc8446#section-6.1");
}

// The buffers' bytes from `skip` on.
std::vector<ByteSpan> rest_of(std::span<const ByteSpan> buffers, std::size_t skip) {
  std::vector<ByteSpan> rest;
  // Example: buffers of 3 and 5 bytes with skip 4. The first is passed over and leaves skip at 1,
  // the second gives its last 4 bytes. Empty buffers are dropped, since skip is at least their
  // size of 0.
  for (ByteSpan buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    rest.push_back(buffer.subspan(skip));
    skip = 0;
  }
  return rest;
}

std::size_t total_len(std::span<const ByteSpan> buffers) {
  std::size_t total = 0;
  for (ByteSpan buffer : buffers)
    total += buffer.size();
  return total;
}

// Early data as protected records, as much as the outgoing queue has room
// for; returns the bytes taken.
std::size_t send_early_data(TlsCommonState& common, ByteSpan data) {
  // The room is asked for once, before any fragment is queued, so a short count means the tail of
  // data was not taken and still belongs to the caller. With room for 40000 bytes and a
  // max_fragment_len of 16384, the loop queues 16384, 16384 and 7232 bytes. A max_fragment_len of
  // 0 would never end the loop.
  const std::size_t length = common.tls_out.apply_limit(data.size());
  for (std::size_t at = 0; at < length; at += common.max_fragment_len) {
    const std::size_t end = std::min(length, at + common.max_fragment_len);
    tls_send_fragment(common, PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                                           PlaintextChunks(data.subspan(at, end - at))});
  }
  return length;
}

}  // namespace

// Marks a write to the transport as under way for as long as it lives.
class TlsClientStream::WriteScope {
 public:
  // The flag is a plain bool, not a count: with nested scopes the inner destructor would clear it
  // while the outer write still runs. Hence only the public entry points open one, and shutdown
  // opens its own after its call to flush has returned.
  explicit WriteScope(TlsClientStream& stream) : stream_(stream) { stream_.writing_ = true; }
  ~WriteScope() { stream_.writing_ = false; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  TlsClientStream& stream_;
};

TlsClientStream::TlsClientStream(std::unique_ptr<base::ByteStream> transport,
                                 TlsClientConnection connection, TlsStreamState state)
    : transport_(std::move(transport)), connection_(std::move(connection)), state_(state) {}

// Records the end of the read direction and keeps what is known of the write direction. Early,
// ReadClosed and Closed stay as they are.
void TlsClientStream::shut_read_side() {
  if (state_ == TlsStreamState::Open) state_ = TlsStreamState::ReadClosed;
  if (state_ == TlsStreamState::WriteClosed) state_ = TlsStreamState::Closed;
}

boost::asio::awaitable<IoResult<std::size_t>> TlsClientStream::read_some(
    base::MutableByteSpan buf) {
  // An empty buffer is answered before any state is looked at, so this 0 does not mean end of
  // stream.
  if (buf.empty()) co_return 0;
  TlsConnectionCore& core = connection_.core();
  TlsCommonState& common = core.common();
  // Each pass tests the state afresh, because other coroutines may have changed it during a wait.
  // The order matters: plaintext already received is delivered before a failure, a close_notify or
  // a bare end of stream is reported.
  for (;;) {
    if (state_ == TlsStreamState::ReadClosed || state_ == TlsStreamState::Closed) co_return 0;
    if (state_ == TlsStreamState::Early) {
      // The write side completes the handshake; a failed one leaves the
      // state as it was, so the failure itself ends the wait.
      if (const TlsError* failed = core.error())
        co_return std::unexpected(async_io::tls_io_error(IoKind::InvalidData, *failed));
      auto [ec] =
          co_await early_done_.async_notified(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::unexpected(IoError(ec));
      continue;
    }
    if (!common.plaintext_in.empty()) co_return core.read_plaintext(buf);
    // A failed connection answers with its error and reads no more.
    if (const TlsError* failed = core.error())
      co_return std::unexpected(async_io::tls_io_error(IoKind::InvalidData, *failed));
    if (common.close_notify_received) {
      shut_read_side();
      co_return 0;
    }
    // The state stays as it is, so every later read fails the same way.
    if (transport_eof_) co_return std::unexpected(missing_close_notify());
    IoResult<std::size_t> got = co_await async_io::read_step(*transport_, core, writing_);
    if (!got) {
      // After an aborted connection this read reports the error, and later ones return 0 through
      // the test at the top of the loop.
      if (got.error().kind() == IoKind::ConnectionAborted) shut_read_side();
      co_return std::unexpected(got.error());
    }
    // Not returned at once: the next pass decides whether the end was announced by close_notify or
    // is an error.
    if (*got == 0) transport_eof_ = true;
  }
}

boost::asio::awaitable<IoResult<void>> TlsClientStream::wait_readable() {
  const TlsConnectionCore& core = connection_.core();
  const TlsCommonState& common = core.common();
  // Buffered plaintext, an error or an end already seen would not make the transport readable
  // again, so waiting on it in those cases could last forever.
  const bool answer_known = state_ != TlsStreamState::Open && state_ != TlsStreamState::WriteClosed;
  if (answer_known || !common.plaintext_in.empty() || common.close_notify_received ||
      transport_eof_ || core.error() != nullptr)
    co_return IoResult<void>{};
  co_return co_await transport_->wait_readable();
}

boost::asio::awaitable<IoResult<std::size_t>> TlsClientStream::write_some(base::ByteSpan data) {
  // The one-element list points at the parameter held in this coroutine's frame, which lives until
  // the inner write completes.
  co_return co_await write_some_vectored(std::span<const ByteSpan>(&data, 1));
}

boost::asio::awaitable<IoResult<std::size_t>> TlsClientStream::write_some_vectored(
    std::span<const ByteSpan> buffers) {
  WriteScope scope(*this);
  IoResult<std::size_t> early = co_await drive_early_data(buffers);
  // Early bytes are reported by themselves, even when they cover only part of the buffers; the
  // caller offers the rest again. A 0 means the stream has left the Early state, so ordinary
  // writing may follow.
  if (!early || *early > 0) co_return early;
  co_return co_await write_plaintext(buffers);
}

boost::asio::awaitable<IoResult<std::size_t>> TlsClientStream::write_plaintext(
    std::span<const ByteSpan> buffers) {
  const std::size_t total = total_len(buffers);
  TlsConnectionCore& core = connection_.core();
  ChunkQueue& out = core.common().tls_out;
  std::size_t taken = 0;
  while (taken < total) {
    // Rebuilt in every pass because the core may accept any part of the data. If it takes 4 of 10
    // bytes, the queue is written out to free room and the next pass offers the remaining 6.
    const std::vector<ByteSpan> rest = rest_of(buffers, taken);
    const std::size_t accepted = core.write_plaintext(rest, sendable_);
    taken += accepted;
    // Nothing taken and nothing to write out: the connection has no room
    // that writing could free.
    if (accepted == 0 && out.empty()) {
      if (core.common().send_sequence_exhausted) co_return std::unexpected(sequence_exhausted());
      break;
    }
    while (!out.empty()) {
      IoResult<std::size_t> written = co_await async_io::write_records(*transport_, out);
      if (!written) co_return std::unexpected(written.error());
      // The records stay queued for the next write or flush.
      if (*written == 0)
        co_return taken > 0 ? IoResult<std::size_t>(taken)
                            : std::unexpected(IoError(IoKind::WriteZero));
    }
  }
  // Zero progress on real data is an error, so callers that loop on the count, as the early data
  // replay does, cannot spin. An empty write returns 0.
  if (taken == 0 && total > 0) co_return std::unexpected(IoError(IoKind::WriteZero));
  co_return taken;
}

boost::asio::awaitable<IoResult<void>> TlsClientStream::write_out_records() {
  co_return co_await async_io::write_all_records(*transport_, connection_.core().common().tls_out);
}

boost::asio::awaitable<IoResult<void>> TlsClientStream::flush() {
  WriteScope scope(*this);
  // With no buffers to send, a stream in the Early state goes straight to completing the handshake
  // and resending refused early data. Flushing there can therefore wait for the server.
  IoResult<std::size_t> early = co_await drive_early_data({});
  if (!early) co_return std::unexpected(early.error());
  if (auto written = co_await write_out_records(); !written)
    co_return std::unexpected(written.error());
  co_return co_await transport_->flush();
}

boost::asio::awaitable<IoResult<void>> TlsClientStream::shutdown() {
  // Early is not among the states that send close_notify below. A successful flush moves the
  // stream to Open first, so the closing alert follows all early data.
  if (state_ == TlsStreamState::Early) {
    if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(flushed.error());
  }
  WriteScope scope(*this);
  if (state_ == TlsStreamState::Open || state_ == TlsStreamState::ReadClosed) {
    // Once per connection, and never after a fatal alert.
    send_close_notify(connection_.core().common());
    // Changed before the records are written: if that write fails, a second shutdown queues no
    // further close_notify but still tries to write what is left and to shut the transport.
    state_ = state_ == TlsStreamState::Open ? TlsStreamState::WriteClosed : TlsStreamState::Closed;
  }
  if (auto written = co_await write_out_records(); !written)
    co_return std::unexpected(written.error());
  IoResult<void> shut = co_await transport_->shutdown();
  // A transport that is no longer connected has nothing left to shut down, so that error counts as
  // success.
  if (!shut && shut.error().kind() != IoKind::NotConnected) co_return shut;
  co_return IoResult<void>{};
}

boost::asio::awaitable<IoResult<std::size_t>> TlsClientStream::drive_early_data(
    std::span<const ByteSpan> buffers) {
  // Returns a positive count while early data is being accepted, and 0 once the stream is Open.
  // Callers hold the WriteScope.
  if (state_ != TlsStreamState::Early) co_return 0;
  TlsConnectionCore& core = connection_.core();
  EarlyDataState& early = connection_.data().early_data;
  if (early.is_enabled()) {
    std::size_t written = 0;
    for (ByteSpan buffer : buffers) {
      if (buffer.empty()) continue;
      if (early.left == 0) break;
      const std::size_t offered = std::min(buffer.size(), early.left);
      early.left -= offered;
      const std::size_t accepted = send_early_data(core.common(), buffer.first(offered));
      if (accepted == 0) break;
      // A copy is kept because the server may still refuse early data after the caller has been
      // told it was written and has reused its buffers.
      early_buffer_.insert(early_buffer_.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(accepted));
      written += accepted;
      // Going on to the next buffer after a partial one would leave a gap in the byte stream, and
      // the returned count could not describe it.
      if (accepted < buffer.size()) break;
    }
    // The records are only queued in tls_out at this point; a later write, flush or shutdown
    // carries them to the transport.
    if (written > 0) co_return written;
  }

  if (async_io::is_handshaking(core.common())) {
    auto done = co_await async_io::complete_handshake(*transport_, core);
    if (!done) {
      // Wakes a read_some waiting in the Early state, so that it can find the core's error instead
      // of waiting for a handshake that has failed.
      early_done_.notify_waiters();
      co_return std::unexpected(done.error());
    }
  }
  // Early data the server did not take goes again as ordinary data.
  if (early.phase != EarlyDataPhase::Accepted && early.phase != EarlyDataPhase::AcceptedFinished) {
    // The position is a member and moves only by the counts write_plaintext reports, so a later
    // call resumes from it and does not resend those bytes.
    while (early_position_ < early_buffer_.size()) {
      const ByteSpan rest = ByteSpan(early_buffer_).subspan(early_position_);
      IoResult<std::size_t> sent = co_await write_plaintext(std::span<const ByteSpan>(&rest, 1));
      if (!sent) co_return std::unexpected(sent.error());
      early_position_ += *sent;
    }
  }
  early_buffer_ = {};
  // Set before the waiters are woken: read_some tests the state again and would go back to waiting
  // if it still found Early.
  state_ = TlsStreamState::Open;
  early_done_.notify_waiters();
  co_return 0;
}

}  // namespace tarnix::tls
