/*
 * Runs HTTP/2 client connections on nghttp2 over a byte stream and carries requests on them. One
 * driver task per connection reads and writes the bytes; request handles and streams work from
 * outside it, changing the nghttp2 session and the per-stream state under one mutex and then
 * waking the writer so that the queued frames go out. In the other direction, nghttp2 callbacks
 * store status, body chunks and closes in the stream's state and wake the coroutine waiting on it.
 * A connection needs its settings queued and its first handle made before the driver starts, and
 * it winds down once no handle and no stream is left.
 */
#include "core/relay/xhttp/h2_connection.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/notify.hpp"
#include "base/task.hpp"
#include "core/h2/nghttp2_io.hpp"

namespace tarnix::core::xhttp {

namespace asio = boost::asio;

namespace {

// Room for a padded Referer of up to one full header field beside the rest.
constexpr std::size_t kH2MaxSendHeaderBlock = 256 * 1024;

std::string library_text(int code) {
  return nghttp2_strerror(code);
}

}  // namespace

// What the driver and the request side share about one stream; read and written under the
// session's mutex. It lives on the heap behind a shared_ptr because nghttp2 holds raw pointers to
// it and to its upload, so it must neither move nor go while nghttp2 may still use the stream.
struct H2StreamState {
  std::int32_t id = 0;

  // Holds the latest :status seen, which may be that of an interim answer, so it means something
  // to a reader only once head_done is set.
  unsigned status = 0;
  bool head_done = false;
  bool body_done = false;
  // Received body bytes not yet taken. They still count against the receive windows, which is what
  // bounds this queue: a slow reader stops the server instead of growing memory.
  std::deque<base::Bytes> chunks;
  // Gone from the session: by a close with close_code, or with the whole
  // connection (end_text set).
  bool closed = false;
  std::uint32_t close_code = NGHTTP2_NO_ERROR;
  std::optional<std::string> end_text;
  // The response is no longer wanted: body data that still arrives is credited back at once and
  // dropped.
  bool discard = false;
  base::Notify wake;

  // False for a request whose headers ended the stream; every body write on it is refused.
  bool has_body = false;
  h2::BodyUpload upload;
  std::string close_text() const {
    if (end_text) return *end_text;
    return fmt::format("stream error received: {}", nghttp2_http2_strerror(close_code));
  }
};

// The nghttp2 session with its lock. Methods ending in _locked expect the caller to hold mutex_,
// which is not recursive; the static callbacks take no lock either, so the nghttp2 calls that
// trigger them must run with it held.
class H2Session {
 public:
  H2Session(std::unique_ptr<base::ByteStream> stream) : stream_(std::move(stream)) {}
  ~H2Session() {
    if (ng_) nghttp2_session_del(ng_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  base::IoResult<void> init(H2Windows windows);

  // The end text is checked first because it says why the connection is gone. After that nghttp2
  // decides: it refuses new requests once a GOAWAY was received, the session is terminating, or
  // the stream ids are used up.
  base::IoResult<void> ready_locked() const {
    if (ended_) return std::unexpected(base::IoError::other(end_text_));
    if (!nghttp2_session_check_request_allowed(ng_))
      return std::unexpected(base::IoError::other("connection going away"));
    return {};
  }
  base::IoResult<void> ready() const {
    std::lock_guard lock(mutex_);
    return ready_locked();
  }
  base::IoResult<std::shared_ptr<H2StreamState>> submit(std::vector<nghttp2_nv> nva,
                                                        bool end_stream);
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // The writer is woken because its step before sending is where a count of zero is noticed;
  // without the wake an idle connection would stay open.
  void release_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    want_write_.notify_one();
  }
  void abandon(H2StreamState& stream);
  std::size_t capacity_locked(const H2StreamState& stream) const;
  // nghttp2 stops asking a deferred body for data until it is resumed, so each append or end of
  // body must come through here. The flag is cleared first, which keeps a second append before the
  // next send from resuming twice.
  void resume_locked(H2StreamState& stream) {
    if (stream.upload.deferred && !stream.closed && !ended_) {
      stream.upload.deferred = false;
      nghttp2_session_resume_data(ng_, stream.id);
    }
  }
  // Marks n bytes as used on both the stream's and the connection's window. nghttp2 queues a
  // WINDOW_UPDATE when enough has gathered, so callers wake the writer afterwards.
  void consume_locked(H2StreamState& stream, std::size_t n) {
    if (!ended_ && n != 0) nghttp2_session_consume(ng_, stream.id, n);
  }
  asio::awaitable<base::IoResult<void>> ping(base::Clock& clock, base::Clock::duration limit);
  asio::awaitable<void> wait_ended() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (ended_) co_return;
      }
      co_await ended_notify_.notified();
    }
  }

  asio::awaitable<void> drive(std::shared_ptr<H2Session> self);
  void wake_writer() { want_write_.notify_one(); }

  // Public because H2Stream locks it to check a stream's state and act on the session in one step.
  mutable std::mutex mutex_;

 private:
  h2::SessionIo io();
  asio::awaitable<base::IoResult<void>> read_loop();
  asio::awaitable<base::IoResult<void>> write_loop();
  void end(std::string text);
  void notify_upload_space(std::int32_t stream_id);

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);

  nghttp2_session* ng_ = nullptr;
  std::unique_ptr<base::ByteStream> stream_;  // the driver's alone
  // Owns the streams nghttp2 still knows: an entry goes in when the request is submitted and
  // leaves when nghttp2 reports the close or the connection ends.
  std::map<std::int32_t, std::shared_ptr<H2StreamState>> streams_;
  // Counts H2Sender objects, not copies of a request handle, which share one.
  std::size_t senders_ = 0;
  bool ended_ = false;
  std::string end_text_;
  bool terminated_ = false;
  // A running count rather than a flag, so that a ping can compare it with the value from before
  // it was sent and ignore earlier answers.
  std::uint64_t ping_acks_ = 0;
  base::Notify want_write_;
  base::Notify ping_ack_;
  base::Notify ended_notify_;
};

// Ties a stream to its user: when the last owner of the claim goes, a stream still open is reset.
// Without this an abandoned request would stay in streams_ and keep the connection from ending.
class H2StreamClaim {
 public:
  H2StreamClaim(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~H2StreamClaim() { session_->abandon(*state_); }
  H2StreamClaim(const H2StreamClaim&) = delete;
  H2StreamClaim& operator=(const H2StreamClaim&) = delete;

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2StreamState> state_;
};

// One counted reason to keep the connection open. It cannot be copied, so each add_sender is
// matched by exactly one release_sender.
class H2Sender {
 public:
  explicit H2Sender(std::shared_ptr<H2Session> session) : session_(std::move(session)) {
    session_->add_sender();
  }
  ~H2Sender() { session_->release_sender(); }
  H2Sender(const H2Sender&) = delete;
  H2Sender& operator=(const H2Sender&) = delete;
  H2Session& session() const { return *session_; }
  const std::shared_ptr<H2Session>& shared() const { return session_; }

 private:
  std::shared_ptr<H2Session> session_;
};

base::IoResult<void> H2Session::init(H2Windows windows) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0)
    return std::unexpected(base::IoError::other(library_text(rv)));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &H2Session::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
  nghttp2_option* option = nullptr;
  int rv = nghttp2_option_new(&option);
  if (rv == 0) {
    // Receive capacity goes back only as chunks are taken.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2's default limit on an outgoing header block is smaller than the padded fields may
    // need, and a block above the limit is not sent.
    nghttp2_option_set_max_send_header_block_length(option, kH2MaxSendHeaderBlock);
    rv = nghttp2_session_client_new2(&ng_, callbacks, this, option);
  }
  // nghttp2 copies options and callbacks into the session, so both are freed here on success and
  // failure alike, before rv is looked at.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return std::unexpected(base::IoError::other(library_text(rv)));

  // Only a stream window other than the protocol's default of 65535 is announced. The SETTINGS
  // frame is submitted even with no entries, since HTTP/2 requires one at the start of the
  // connection.
  std::vector<nghttp2_settings_entry> settings;
  if (windows.stream != NGHTTP2_INITIAL_WINDOW_SIZE)
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, windows.stream});
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // SETTINGS cannot change the connection's window, so it is raised separately on stream 0 with a
  // WINDOW_UPDATE. A value of 65535 or less leaves the default in place.
  if (rv == 0 && windows.connection > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(windows.connection));
  if (rv != 0) return std::unexpected(base::IoError::other(library_text(rv)));
  return {};
}

base::IoResult<std::shared_ptr<H2StreamState>> H2Session::submit(std::vector<nghttp2_nv> nva,
                                                                 bool end_stream) {
  auto state = std::make_shared<H2StreamState>();
  // The provider points into the state, which streams_ keeps alive until the stream closes. A
  // request without a body passes no provider, and nghttp2 then sets END_STREAM on its HEADERS.
  nghttp2_data_provider provider{};
  provider.source.ptr = &state->upload;
  provider.read_callback = &h2::read_body_upload;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = ready_locked(); !ok) return std::unexpected(std::move(ok.error()));
    // nghttp2 copies the fields during this call, so the views in nva need not outlive it. The id
    // is assigned now, although the HEADERS go out only when the driver next writes.
    const auto id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(),
                                           end_stream ? nullptr : &provider, state.get());
    if (id < 0) return std::unexpected(base::IoError::other(library_text(id)));
    state->id = id;
    state->has_body = !end_stream;
    streams_.emplace(id, state);
  }
  want_write_.notify_one();
  return state;
}

// Drops a stream nobody uses any more. The entry stays in streams_ until nghttp2 reports the
// close, so the connection does not wind down before the RST_STREAM has been handled.
void H2Session::abandon(H2StreamState& stream) {
  {
    std::lock_guard lock(mutex_);
    stream.discard = true;
    if (!ended_ && !stream.closed) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
      // Untaken chunks are credited back because they also fill the connection's window; otherwise
      // each abandoned download would leave less room for the other streams.
      for (const auto& chunk : stream.chunks)
        consume_locked(stream, chunk.size());
    }
    stream.chunks.clear();
  }
  want_write_.notify_one();
}

// How many more body bytes may be queued: the smallest of the stream window, the connection window
// and the send buffer limit, less what is already waiting. With a stream window of 65535, a
// connection window of 20000 below the buffer limit, and 5000 bytes queued, it gives 15000.
std::size_t H2Session::capacity_locked(const H2StreamState& stream) const {
  // A stream whose HEADERS have not gone out yet has the initial window.
  std::int64_t window = nghttp2_session_get_stream_remote_window_size(ng_, stream.id);
  if (window < 0)
    window = nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  window = std::min<std::int64_t>(window, nghttp2_session_get_remote_window_size(ng_));
  const auto room = std::min<std::int64_t>(std::max<std::int64_t>(window, 0),
                                           static_cast<std::int64_t>(kH2StreamSendBuffer));
  // Queued bytes are not yet taken off nghttp2's windows, which shrink only when DATA is framed,
  // so they are subtracted here.
  const auto queued = static_cast<std::int64_t>(stream.upload.pending());
  return room > queued ? static_cast<std::size_t>(room - queued) : 0;
}

asio::awaitable<base::IoResult<void>> H2Session::ping(base::Clock& clock,
                                                      base::Clock::duration limit) {
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return std::unexpected(base::IoError::other(end_text_));
    before = ping_acks_;
    if (const int rv = nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr); rv != 0)
      co_return std::unexpected(base::IoError::other(library_text(rv)));
  }
  want_write_.notify_one();
  // Fixed once before the loop, so a wake that brings no answer does not extend the time allowed.
  const auto deadline = clock.now() + limit;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Looked at before ended_, so an answer that arrived just before the connection ended still
      // counts as success.
      if (ping_acks_ != before) co_return base::IoResult<void>{};
      if (ended_) co_return std::unexpected(base::IoError::other(end_text_));
    }
    asio::awaitable<void> acked = ping_ack_.notified();
    auto in_time = co_await base::with_deadline(clock, deadline, std::move(acked));
    if (!in_time)
      co_return std::unexpected(base::IoError::custom(base::IoKind::TimedOut, "ping timed out"));
  }
}

// Stream 0 stands for the whole connection: a larger connection window, or new SETTINGS, may give
// room to any stream, so all writers are woken to measure again.
void H2Session::notify_upload_space(std::int32_t stream_id) {
  if (stream_id != 0) {
    if (auto it = streams_.find(stream_id); it != streams_.end())
      it->second->upload.space.notify_one();
    return;
  }
  for (auto& [id, stream] : streams_)
    stream->upload.space.notify_one();
}

// Ends the session once; later calls return without replacing the first text. The streams are
// moved out and marked closed under the lock, then woken after it is released, so that a woken
// waiter finds the final state and need not wait for the mutex.
void H2Session::end(std::string text) {
  std::map<std::int32_t, std::shared_ptr<H2StreamState>> open;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    end_text_ = text;
    open.swap(streams_);
    for (auto& [id, stream] : open) {
      stream->closed = true;
      stream->end_text = text;
    }
  }
  for (auto& [id, stream] : open) {
    stream->wake.notify_one();
    stream->upload.space.notify_one();
  }
  ping_ack_.notify_one();
  ended_notify_.notify_one();
}

int H2Session::on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream =
      static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  // Fields after the final head are trailers and are ignored, so they cannot change the status.
  if (!stream || stream->head_done) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if (n != ":status") return 0;
  unsigned status = 0;
  // Builds the number digit by digit: "204" gives 2, then 20, then 204. nghttp2 rejects a
  // malformed :status before this callback runs.
  for (std::size_t i = 0; i < valuelen; ++i)
    status = status * 10 + static_cast<unsigned>(value[i] - '0');
  stream->status = status;
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ++self.ping_acks_;
        self.ping_ack_.notify_one();
      }
      return 0;
    case NGHTTP2_WINDOW_UPDATE:
      self.notify_upload_space(frame->hd.stream_id);
      return 0;
    case NGHTTP2_SETTINGS:
      // A new initial window size changes the send window of every open stream, hence the 0.
      self.notify_upload_space(0);
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto* stream =
      static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!stream) return 0;
  // Runs after on_header has seen all fields of the frame. After a 103 the status is below 200 and
  // the head stays open, so the 200 that follows overwrites it; a HEADERS frame after the final
  // head is trailers and only its END_STREAM matters.
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
    // An interim answer (1xx): the final head follows.
    if (stream->status < 200) return 0;
    stream->head_done = true;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->body_done = true;
  stream->wake.notify_one();
  return 0;
}

int H2Session::on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void*) {
  auto* stream = static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(ng, stream_id));
  if (!stream || stream->discard) {
    // Automatic window updates are off, so even dropped bytes must be credited, or unwanted data
    // would use up the connection's window for every stream.
    nghttp2_session_consume(ng, stream_id, len);
    return 0;
  }
  stream->chunks.emplace_back(data, data + len);
  stream->wake.notify_one();
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user) {
  auto& self = *static_cast<H2Session*>(user);
  const auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  // Taken out of the map before the erase so that the state outlives its entry for the lines
  // below.
  auto stream = std::move(it->second);
  self.streams_.erase(it);
  stream->closed = true;
  stream->close_code = error_code;
  stream->wake.notify_one();
  stream->upload.space.notify_one();
  return 0;
}

h2::SessionIo H2Session::io() {
  return h2::SessionIo{
      .stream = *stream_,
      .session = ng_,
      .mutex = mutex_,
      .want_write = want_write_,
      .library_error = [](int code) { return base::IoError::other(library_text(code)); },
      .closed_error = [] { return base::IoError::other("connection closed"); },
  };
}

asio::awaitable<base::IoResult<void>> H2Session::read_loop() {
  co_return co_await h2::read_into_session(io());
}

// Once no handle and no stream is left, the session ends with GOAWAY.
asio::awaitable<base::IoResult<void>> H2Session::write_loop() {
  co_return co_await h2::write_from_session(io(), [this] {
    // Checked together: a stream may outlive the last handle, and a handle may have no stream.
    // terminated_ makes sure the GOAWAY is asked for once, however often this step runs.
    if (senders_ == 0 && streams_.empty() && !terminated_) {
      terminated_ = true;
      nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    }
  });
}

// The connection's task. Holding self keeps the session alive until the task is done, even when
// every handle and stream has gone.
asio::awaitable<void> H2Session::drive(std::shared_ptr<H2Session> self) {
  // Covers leaving by an exception or by destruction of the coroutine, so that waiters are still
  // released. After a normal run its end() finds the session ended and does nothing.
  struct EndGuard {
    H2Session& session;
    ~EndGuard() { session.end("connection closed"); }
  } guard{*self};

  using namespace asio::experimental::awaitable_operators;
  // Whichever loop returns first cancels the other. An error is an ordinary result here, not an
  // exception, so a failing loop also finishes the wait.
  auto outcome = co_await (read_loop() || write_loop());
  std::string why = "connection closed";
  std::visit(
      [&](const base::IoResult<void>& r) {
        if (!r) why = r.error().display();
      },
      outcome);
  // Before the shutdown below, so that waiters learn of the end without waiting for the byte
  // stream to close.
  end(why);
  // Only a write loop that finished without error (index 1) leaves a stream worth shutting down in
  // order; in the other cases it is just released.
  if (outcome.index() == 1 && std::get<1>(outcome)) (void)co_await stream_->shutdown();
  stream_.reset();
}

H2Stream::H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state)
    : session_(std::move(session)),
      state_(std::move(state)),
      claim_(std::make_shared<H2StreamClaim>(session_, state_)) {}

// Queues as much as there is room for and returns that count, so the caller must offer the rest
// again: with room for 3000, a write of 10000 returns 3000. With no room it waits and measures
// anew after each wake.
asio::awaitable<base::IoResult<std::size_t>> H2Stream::write_body(base::ByteSpan data) {
  if (data.empty()) co_return 0;
  bool waited = false;
  while (true) {
    {
      std::lock_guard lock(session_->mutex_);
      auto& s = *state_;
      if (s.closed || !s.has_body || s.upload.eof) {
        // A close during the wait for room gets its own text; one found on the first check is
        // reported with the reason for the close.
        if (waited && s.closed)
          co_return std::unexpected(
              base::IoError::other("xhttp h2 stream closed before capacity was granted"));
        co_return std::unexpected(base::IoError::other(fmt::format(
            "xhttp h2 send_data failed: {}", s.closed ? s.close_text() : "stream body ended")));
      }
      const std::size_t n = std::min(session_->capacity_locked(s), data.size());
      if (n != 0) {
        s.upload.bytes.insert(s.upload.bytes.end(), data.begin(),
                              data.begin() + static_cast<std::ptrdiff_t>(n));
        session_->resume_locked(s);
        session_->wake_writer();
        co_return n;
      }
    }
    waited = true;
    co_await state_->upload.space.notified();
  }
}

// Queues a complete body and its end in one step without waiting for window. The whole body is
// held in memory until nghttp2 can send it, so the caller's size bounds the buffer. Empty data
// just ends the body.
base::IoResult<void> H2Stream::send_body(base::Bytes data) {
  {
    std::lock_guard lock(session_->mutex_);
    auto& s = *state_;
    if (s.closed || !s.has_body || s.upload.eof)
      return std::unexpected(base::IoError::other(
          s.closed ? s.close_text() : std::string("the stream's body has ended")));
    s.upload.bytes.insert(s.upload.bytes.end(), data.begin(), data.end());
    s.upload.eof = true;
    session_->resume_locked(s);
  }
  session_->wake_writer();
  return {};
}

// Ends the body after what is queued. Calling it again, or on a closed stream or one without a
// body, does nothing.
void H2Stream::finish_body() {
  {
    std::lock_guard lock(session_->mutex_);
    auto& s = *state_;
    if (s.closed || !s.has_body || s.upload.eof) return;
    s.upload.eof = true;
    session_->resume_locked(s);
  }
  session_->wake_writer();
}

asio::awaitable<base::IoResult<unsigned>> H2Stream::response_status() {
  while (true) {
    {
      std::lock_guard lock(session_->mutex_);
      // A head already received is returned even if the stream has closed since; the close is an
      // error only when it came first.
      if (state_->head_done) co_return state_->status;
      if (state_->closed) co_return std::unexpected(base::IoError::other(state_->close_text()));
    }
    co_await state_->wake.notified();
  }
}

// Hands out queued chunks before looking at the end or a close, so data that arrived ahead of a
// reset is not lost.
asio::awaitable<base::IoResult<std::optional<base::Bytes>>> H2Stream::next_chunk() {
  while (true) {
    bool taken = false;
    base::Bytes chunk;
    {
      std::lock_guard lock(session_->mutex_);
      auto& s = *state_;
      if (!s.chunks.empty()) {
        chunk = std::move(s.chunks.front());
        s.chunks.pop_front();
        // Credit is returned only now that the reader takes the chunk, which ties the server's
        // pace to the reader's.
        session_->consume_locked(s, chunk.size());
        taken = true;
      } else if (s.body_done) {
        co_return std::nullopt;
      } else if (s.closed) {
        // A close with NO_ERROR counts as the end of the body even without END_STREAM; the end of
        // the whole connection does not, since end_text is then set.
        if (!s.end_text && s.close_code == NGHTTP2_NO_ERROR) co_return std::nullopt;
        co_return std::unexpected(base::IoError::other(s.close_text()));
      }
    }
    if (taken) {
      session_->wake_writer();
      co_return std::optional<base::Bytes>(std::move(chunk));
    }
    co_await state_->wake.notified();
  }
}

// Gives back what is queued and lets later data be dropped on arrival. The stream itself stays
// open, so an upload on it can go on.
void H2Stream::discard_response() {
  {
    std::lock_guard lock(session_->mutex_);
    auto& s = *state_;
    s.discard = true;
    for (const auto& chunk : s.chunks)
      session_->consume_locked(s, chunk.size());
    s.chunks.clear();
  }
  session_->wake_writer();
}

H2RequestHandle::H2RequestHandle(std::shared_ptr<H2Session> session)
    : sender_(std::make_shared<H2Sender>(std::move(session))) {}

base::IoResult<void> H2RequestHandle::ready() const {
  return sender_->session().ready();
}

base::IoResult<H2Stream> H2RequestHandle::send_request(std::string_view method, const XhttpUri& uri,
                                                       const HeaderMap& headers,
                                                       bool end_stream) const {
  // Pseudo-header fields must come before all others in HTTP/2. These are views into the
  // arguments, valid because submit finishes before this method returns.
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {":method", method},
      {":scheme", "https"},
      {":authority", uri.authority},
      {":path", uri.path}};
  for (const auto& [name, value] : headers.fields())
    fields.emplace_back(name, value);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // nghttp2_nv wants non-const pointers, but nghttp2 only reads through them, so the casts change
  // nothing.
  for (const auto& [name, value] : fields)
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  auto state = sender_->session().submit(std::move(nva), end_stream);
  if (!state) return std::unexpected(std::move(state.error()));
  return H2Stream(sender_->shared(), std::move(*state));
}

// Shares the session without an H2Sender, so a keep-alive task holding this handle does not keep
// an unused connection open.
H2PingHandle H2RequestHandle::ping_handle() const {
  return H2PingHandle(sender_->shared());
}

asio::awaitable<void> H2PingHandle::ended() const {
  co_await session_->wait_ended();
}

asio::awaitable<base::IoResult<void>> H2PingHandle::ping(base::Clock& clock,
                                                         base::Clock::duration limit) const {
  co_return co_await session_->ping(clock, limit);
}

base::IoResult<H2RequestHandle> connect_xhttp_h2(std::unique_ptr<base::ByteStream> secured,
                                                 const asio::any_io_executor& ex,
                                                 H2Windows windows) {
  auto session = std::make_shared<H2Session>(std::move(secured));
  if (auto made = session->init(windows); !made)
    return std::unexpected(
        base::IoError::other(fmt::format("xhttp h2 handshake failed: {}", made.error().display())));
  // Made before the driver starts: a writer that found no sender and no stream would end the new
  // connection at once.
  H2RequestHandle handle(session);
  base::spawn(ex, [session] { return session->drive(session); }).detach();
  return handle;
}

}  // namespace tarnix::core::xhttp
