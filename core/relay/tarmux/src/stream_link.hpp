// What a stream and its session share. The session task applies the peer's
// frames to the stream's state directly (under the stream's lock) and wakes
// its reader or writer; the stream sends its frames and its end to the
// session over the session's event channel, which never makes a write wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.hpp"
#include "base/notify.hpp"
#include "core/relay/tarmux/frame.hpp"
#include "core/relay/tarmux/tarmux_error.hpp"
#include "core/relay/tarmux/tarmux_stream.hpp"

namespace tarnix::core::tarmux::detail {

// Everything that reaches the session task from outside, in one channel so
// that it is served in the order it was sent: a stream's frames and its end,
// and the commands of the session's handles. A frame a stream wrote before
// the handle asked for shutdown goes out before the go-away.
struct SessionInput {
  enum class Kind { Frame, Closed, OpenStream, Shutdown };
  Kind kind = Kind::Frame;
  std::uint32_t stream_id = 0;
  tarmux::Frame frame;
  // OpenStream: the new stream or why there is none; Shutdown: done.
  std::optional<base::Sender<std::expected<TarmuxStream, TarmuxError>>> open_reply;
  std::optional<base::Sender<bool>> shutdown_reply;
};
using EventSender = base::Sender<SessionInput>;

struct StreamShared {
  StreamShared(std::uint32_t stream_id, StreamState initial, std::uint32_t max_receive_window)
      : id(stream_id), max_window(max_receive_window), state(initial) {}

  const std::uint32_t id;
  const std::uint32_t max_window;

  std::mutex mutex;
  StreamState state;
  // Bodies received and not read yet; `offset` bytes of the first are read.
  std::deque<base::Bytes> chunks;
  std::size_t offset = 0;
  // Where read chunks go back to the session's decoder; may be null.
  std::shared_ptr<BodyRecycler> recycler;
  std::size_t buffered = 0;
  // Bytes the peer may still send, and this side.
  std::uint32_t receive_window = kInitialStreamWindow;
  std::uint32_t send_window = kInitialStreamWindow;
  // A protocol violation the session found on this stream's frames; the next
  // read reports it.
  std::optional<TarmuxError> violation;
  // The session has ended: no frame arrives any more.
  bool session_gone = false;
  // The owner dropped the stream; the session forgets it.
  bool released = false;

  base::Notify readable;
  base::Notify writable;
};

enum class ApplyOutcome {
  Applied,
  // The stream is closed both ways (or was released): the session forgets it.
  Finished,
  // A protocol violation: the session sends go-away with ProtocolError.
  Violation,
};

// Applies one data or window-update frame of the peer to the stream.
ApplyOutcome apply_stream_frame(StreamShared& stream, tarmux::Frame frame);

// Marks the end of the session on a stream and wakes its reader and writer.
void end_stream_input(StreamShared& stream);

// The owner's end of a stream.
class StreamEnd {
 public:
  StreamEnd(std::shared_ptr<StreamShared> shared, EventSender events)
      : shared_(std::move(shared)), events_(std::move(events)) {}

  std::uint32_t id() const { return shared_->id; }
  StreamState state() const;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf);
  boost::asio::awaitable<void> wait_readable();
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data);
  // Ends this side's sending: false when the session is gone.
  bool close();
  // The first window update of a new stream (SYN for ours, ACK for the
  // peer's); false when the session is gone.
  bool send_first_window_update();
  // The owner drops the stream.
  void release();

 private:
  // Callers hold shared_->mutex, so one stream's frames leave in the order
  // of its state changes.
  bool send_locked(tarmux::Frame frame);
  bool send_closed_locked();
  // The window update due after reading, if any.
  std::optional<tarmux::Frame> window_update_locked();

  std::shared_ptr<StreamShared> shared_;
  EventSender events_;
};

}  // namespace tarnix::core::tarmux::detail
