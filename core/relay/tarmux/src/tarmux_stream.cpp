/*
 * Carries bytes between the user of a stream and the session task, which meet in StreamShared
 * under its mutex. Inbound frames arrive through apply_stream_frame, which updates the state and
 * windows, queues the bodies and wakes the waiting reader or writer; read_some drains those bodies
 * and grants the peer new window. In the other direction write_some, close and release put frames
 * and Closed events on the session's input channel. TarmuxStream is the owning handle on top, and
 * letting go of it releases the stream.
 */
#include "core/relay/tarmux/tarmux_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/relay/tarmux/tarmux_session.hpp"
#include "stream_link.hpp"

namespace tarnix::core::tarmux {
namespace detail {
namespace {

// Relies on the declaration order of StreamState, as do the other <= and >= tests in this code. A
// new state has to be placed with those comparisons in mind.
bool before_local_close(StreamState s) {
  return s <= StreamState::Established;
}

}  // namespace

// Called by the session for a frame whose id is in its table. Finished tells the session to forget
// the stream, and Violation makes it send a go-away with a protocol error.
ApplyOutcome apply_stream_frame(StreamShared& s, tarmux::Frame frame) {
  std::lock_guard lock(s.mutex);
  if (s.released) return ApplyOutcome::Finished;
  // A reset or fully closed stream takes nothing more. Unlike frames for
  // the states before, frames after the peer's FIN are still applied: the
  // peer may grant window to (or reset) a stream that still writes.
  if (s.state == StreamState::Closed || s.state == StreamState::Reset) return ApplyOutcome::Applied;

  // Moving to LocalClosing makes later writes fail, while the stored error waits for the reader.
  // Both sides are woken because either may be waiting for a frame that will not be applied.
  auto violation = [&s](TarmuxError error) {
    if (before_local_close(s.state)) s.state = StreamState::LocalClosing;
    s.violation = error;
    s.readable.notify_one();
    s.writable.notify_one();
    return ApplyOutcome::Violation;
  };

  const auto& header = frame.header;
  if (header.type != FrameType::Data && header.type != FrameType::WindowUpdate)
    return violation(TarmuxError::InvalidMsgType);

  bool finished = false;
  if ((header.flags & kFlagAck) && s.state == StreamState::SynSent)
    s.state = StreamState::Established;
  // The first FIN from the peer gives RemoteClosing if this side is still open, or Closed if this
  // side has sent its own FIN already. Another FIN in RemoteClosing is a violation.
  if (header.flags & kFlagFin) {
    if (before_local_close(s.state)) {
      s.state = StreamState::RemoteClosing;
    } else if (s.state == StreamState::LocalClosing) {
      s.state = StreamState::Closed;
      finished = true;
    } else {
      return violation(TarmuxError::UnexpectedFlag);
    }
    s.readable.notify_one();
  }
  if (header.flags & kFlagRst) {
    s.state = StreamState::Reset;
    s.readable.notify_one();
    s.writable.notify_one();
  }

  if (header.type == FrameType::WindowUpdate) {
    // Added in 64 bits so that an overflow is seen: a window of 4294967295 plus 1 would wrap to 0
    // in 32 bits and stall the writer.
    const std::uint64_t sum = std::uint64_t{s.send_window} + header.length;
    if (sum > std::numeric_limits<std::uint32_t>::max())
      return violation(TarmuxError::InvalidMsgType);
    s.send_window = static_cast<std::uint32_t>(sum);
    s.writable.notify_one();
  } else {
    // The peer may send only what it was granted. The window shrinks here with each data frame and
    // grows again in window_update_locked, once the reader has taken the bytes.
    if (header.length > s.receive_window) return violation(TarmuxError::RecvWindowExceeded);
    if (!frame.body.empty()) {
      s.buffered += frame.body.size();
      s.chunks.push_back(std::move(frame.body));
      s.readable.notify_one();
    }
    s.receive_window -= header.length;
  }
  return finished ? ApplyOutcome::Finished : ApplyOutcome::Applied;
}

// Buffered chunks are left in place, so a reader still gets them before it sees the end of input.
void end_stream_input(StreamShared& s) {
  std::lock_guard lock(s.mutex);
  s.session_gone = true;
  s.readable.notify_one();
  s.writable.notify_one();
}

StreamState StreamEnd::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// The caller holds the stream's mutex, so events enter the channel in the same order as the state
// changes behind them; the frame with SYN, for example, stays ahead of later data.
bool StreamEnd::send_locked(tarmux::Frame frame) {
  SessionInput event{SessionInput::Kind::Frame, shared_->id, std::move(frame)};
  return events_.try_send(std::move(event)) == base::TrySend::ok;
}

// On this event the session drops the stream from its table, and frames the peer still sends for
// that id are then ignored.
bool StreamEnd::send_closed_locked() {
  SessionInput event{SessionInput::Kind::Closed, shared_->id, {}};
  return events_.try_send(std::move(event)) == base::TrySend::ok;
}

namespace {

// The flags of the first frame this side sends on a stream, which opens it
// (SYN) or accepts the peer's opening (ACK); 0 on every later frame.
std::uint16_t opening_flags_locked(StreamShared& s) {
  // Asking for the flags also advances the state, so the caller has to send a frame that carries
  // them; a second call returns 0.
  if (s.state == StreamState::Init) {
    s.state = StreamState::SynSent;
    return kFlagSyn;
  }
  if (s.state == StreamState::SynReceived) {
    s.state = StreamState::Established;
    return kFlagAck;
  }
  return 0;
}

}  // namespace

std::optional<tarmux::Frame> StreamEnd::window_update_locked() {
  StreamShared& s = *shared_;
  // Bytes read since the last update: the window grows back to the largest
  // one less what is still buffered.
  const auto delta = static_cast<std::uint32_t>(
      s.max_window - static_cast<std::uint32_t>(s.buffered + s.receive_window));
  // A frame that opens or accepts the stream must go out even with a delta of 0. Later updates
  // wait until at least half the window can be given back: with a max_window of 262144, reading
  // 100000 bytes sends nothing, and reaching 131072 sends an update.
  const std::uint16_t flags = opening_flags_locked(s);
  if (flags == 0 && delta < (s.max_window >> 1)) return std::nullopt;
  s.receive_window += delta;
  return window_update_frame(s.id, flags, delta);
}

// True also when no update was due; false means that the session no longer takes events.
bool StreamEnd::send_first_window_update() {
  std::lock_guard lock(shared_->mutex);
  auto update = window_update_locked();
  return !update || send_locked(std::move(*update));
}

// Buffered bytes come first, so data received before a violation, a FIN, a reset or the loss of
// the session is still delivered. The lock's scope ends before the wait, which lets the session
// add data meanwhile, and the conditions are tested again after each wake.
boost::asio::awaitable<base::IoResult<std::size_t>> StreamEnd::read_some(
    base::MutableByteSpan buf) {
  StreamShared& s = *shared_;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.buffered > 0) {
        std::size_t n = 0;
        // A chunk may be used up over several reads, with offset marking the place. For a chunk of
        // 100 bytes and a buffer of 60, the first read takes 60 and the next takes 40, after which
        // the chunk goes to the recycler.
        while (n < buf.size() && !s.chunks.empty()) {
          const auto& chunk = s.chunks.front();
          const std::size_t take = std::min(chunk.size() - s.offset, buf.size() - n);
          std::memcpy(buf.data() + n, chunk.data() + s.offset, take);
          n += take;
          s.offset += take;
          if (s.offset == chunk.size()) {
            if (s.recycler) s.recycler->give(std::move(s.chunks.front()));
            s.chunks.pop_front();
            s.offset = 0;
          }
        }
        s.buffered -= n;
        if (s.chunks.empty()) s.chunks.shrink_to_fit();
        // In the later states the peer has finished sending or the stream was reset, so more
        // window would be of no use.
        if (s.state <= StreamState::LocalClosing) {
          auto update = window_update_locked();
          if (update && !send_locked(std::move(*update)))
            co_return std::unexpected(base::IoError(base::IoKind::BrokenPipe));
        }
        co_return n;
      }
      if (s.violation) {
        // The exchange clears the violation, so it is reported to a single read.
        const auto error = *std::exchange(s.violation, std::nullopt);
        co_return std::unexpected(base::IoError::boxed(base::IoKind::InvalidData,
                                                       std::string(tarmux_error_text(error)),
                                                       std::string(tarmux_error_name(error))));
      }
      if (s.state == StreamState::RemoteClosing || s.state == StreamState::Closed) co_return 0;
      if (s.state == StreamState::Reset)
        co_return std::unexpected(base::IoError(base::IoKind::ConnectionReset));
      // Recording the loss as RemoteClosing makes state() show the end of input as well, and later
      // reads return 0 through the check above.
      if (s.session_gone) {
        s.state = StreamState::RemoteClosing;
        co_return 0;
      }
    }
    co_await s.readable.notified();
  }
}

// Waits for the conditions on which read_some returns without waiting, but consumes nothing: a
// pending violation stays for the next read.
boost::asio::awaitable<void> StreamEnd::wait_readable() {
  StreamShared& s = *shared_;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.buffered > 0 || s.violation || s.session_gone || s.state >= StreamState::RemoteClosing)
        co_return;
    }
    co_await s.readable.notified();
  }
}

// May accept less than it was given: with 300000 bytes and a send window of 262144 it queues
// 262144 and returns that number, leaving the rest to the caller. With no window left it waits for
// an update. RemoteClosing does not stop writes, since the peer's FIN ends only its own direction.
boost::asio::awaitable<base::IoResult<std::size_t>> StreamEnd::write_some(base::ByteSpan data) {
  StreamShared& s = *shared_;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.state == StreamState::LocalClosing || s.state == StreamState::Closed)
        co_return std::unexpected(base::IoError::custom(
            base::IoKind::BrokenPipe, "The local is closed and data cannot be written."));
      // Once the session is gone no window update can come either.
      if (s.state == StreamState::Reset || s.session_gone)
        co_return std::unexpected(base::IoError(base::IoKind::BrokenPipe));
      if (s.send_window > 0) {
        const std::size_t n = std::min<std::size_t>(data.size(), s.send_window);
        const std::uint16_t flags = opening_flags_locked(s);
        if (!send_locked(data_frame(s.id, flags, base::Bytes(data.begin(), data.begin() + n))))
          co_return std::unexpected(base::IoError(base::IoKind::BrokenPipe));
        s.send_window -= static_cast<std::uint32_t>(n);
        co_return n;
      }
    }
    co_await s.writable.notified();
  }
}

// The first call on an open stream sends FIN and still lets the peer send. A second call gives up
// on the peer's FIN and has the session forget the stream. Repeating it after that is harmless, as
// erasing an id that is no longer in the table does nothing.
bool StreamEnd::close() {
  StreamShared& s = *shared_;
  std::lock_guard lock(s.mutex);
  bool sent = true;
  switch (s.state) {
    case StreamState::Init:
    case StreamState::SynSent:
    case StreamState::SynReceived:
    case StreamState::Established:
      s.state = StreamState::LocalClosing;
      sent = send_locked(window_update_frame(s.id, kFlagFin, 0));
      break;
    case StreamState::LocalClosing:
      s.state = StreamState::Closed;
      sent = send_closed_locked();
      break;
    case StreamState::RemoteClosing:
      s.state = StreamState::Closed;
      sent = send_locked(window_update_frame(s.id, kFlagFin, 0)) && send_closed_locked();
      break;
    case StreamState::Closed:
    case StreamState::Reset:
      s.state = StreamState::Closed;
      sent = send_closed_locked();
      break;
  }
  // A writer waiting for window fails now.
  s.writable.notify_one();
  return sent;
}

// Discards unread data and marks the stream released, so a frame that still reaches it is answered
// with Finished. A reset is sent unless this side has already sent its FIN or the stream is
// already reset.
void StreamEnd::release() {
  StreamShared& s = *shared_;
  std::lock_guard lock(s.mutex);
  s.released = true;
  s.chunks.clear();
  s.buffered = 0;
  if (events_.is_closed()) return;
  switch (s.state) {
    case StreamState::Init:
      send_locked(window_update_frame(s.id, kFlagSyn | kFlagRst, 0));
      send_closed_locked();
      break;
    case StreamState::SynReceived:
      send_locked(window_update_frame(s.id, kFlagAck | kFlagRst, 0));
      send_closed_locked();
      break;
    case StreamState::SynSent:
    case StreamState::Established:
    case StreamState::RemoteClosing:
      send_locked(window_update_frame(s.id, kFlagRst, 0));
      send_closed_locked();
      break;
    case StreamState::LocalClosing:
    case StreamState::Reset:
      send_closed_locked();
      break;
    // The session has been told already: close() sent the Closed event, or the peer's FIN returned
    // Finished.
    case StreamState::Closed:
      break;
  }
}

}  // namespace detail

TarmuxStream::TarmuxStream(std::unique_ptr<detail::StreamEnd> end) : end_(std::move(end)) {}

TarmuxStream::TarmuxStream(TarmuxStream&& other) noexcept = default;

// The old stream is released before its session share is replaced, so its reset is queued while
// that share is still held. Without the self-assignment test, the stream would reset itself.
TarmuxStream& TarmuxStream::operator=(TarmuxStream&& other) noexcept {
  if (this != &other) {
    release();
    end_ = std::move(other.end_);
    session_ = std::move(other.session_);
  }
  return *this;
}

// The reset goes out before the share of the session is let go: when it is
// the last share, the session ends right after.
TarmuxStream::~TarmuxStream() {
  release();
}

// Clearing end_ first makes a second call, or one on a moved-from stream, do nothing.
void TarmuxStream::release() {
  if (end_) std::exchange(end_, nullptr)->release();
}

std::uint32_t TarmuxStream::id() const {
  return end_ ? end_->id() : 0;
}

StreamState TarmuxStream::state() const {
  return end_ ? end_->state() : StreamState::Closed;
}

// Unlike id() and state(), the I/O calls need a stream that still has its end; a moved-from one
// must not be used here.
boost::asio::awaitable<base::IoResult<std::size_t>> TarmuxStream::read_some(
    base::MutableByteSpan buf) {
  co_return co_await end_->read_some(buf);
}

boost::asio::awaitable<base::IoResult<void>> TarmuxStream::wait_readable() {
  co_await end_->wait_readable();
  co_return base::IoResult<void>{};
}

boost::asio::awaitable<base::IoResult<std::size_t>> TarmuxStream::write_some(base::ByteSpan data) {
  co_return co_await end_->write_some(data);
}

// Ends the write direction through close(), so a second call goes further than the first and drops
// the stream from the session.
boost::asio::awaitable<base::IoResult<void>> TarmuxStream::shutdown() {
  if (!end_->close()) co_return std::unexpected(base::IoError(base::IoKind::BrokenPipe));
  co_return base::IoResult<void>{};
}

}  // namespace tarnix::core::tarmux
