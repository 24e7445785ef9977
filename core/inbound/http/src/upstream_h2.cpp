/*
 * Carries requests to an origin as streams of one HTTP/2 connection, with nghttp2 handling the
 * protocol. start_http2_connection prepares a session, spawns its driver and returns the sender.
 * The driver's read, write and ping loops move the bytes, while send opens a stream, feeds the
 * request body and waits for the response head. nghttp2's callbacks fill the H2Stream from which
 * the response later reads its body. The session's mutex guards nghttp2 and the stream state, and
 * notifications wake the coroutines waiting for a change. init must succeed before the session is
 * used in any other way.
 */
#include "upstream_h2.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ascii.hpp"
#include "base/notify.hpp"
#include "core/h2/nghttp2_io.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

namespace {

// Request body bytes held for the session before the client is read further.
constexpr std::size_t kUploadLimit = 64 * 1024;

base::IoError http2_error(std::string_view what) {
  return base::IoError::other(fmt::format("http2 error: {}", what));
}

base::IoError library_error(int code) {
  return http2_error(nghttp2_strerror(code));
}

// The UnexpectedEof kind matters to drive, which lets an error of this kind be replaced by this
// same general message for the streams still open.
base::IoError connection_closed() {
  return base::IoError::custom(base::IoKind::UnexpectedEof,
                               "connection closed before message completed");
}

// open_stream's answer when the session takes no new request. Nothing has been submitted to
// nghttp2 at that point.
base::IoError not_ready() {
  return base::IoError::other(std::string(kConnectionNotReady));
}

// One request's stream, shared by the session (while it is open), the
// sender (until the head has come) and the response (while the body is
// read). Every field is guarded by the session's mutex.
struct H2Stream {
  // Set once nghttp2 has accepted the request; resets, window credit and upload resumption all
  // address the stream by it.
  std::int32_t id = 0;

  // The response head as it arrives; final once head_done.
  unsigned status = 0;
  bhttp::response_header<> head;
  // Running size of the current head block, compared with kH2HeaderListLimit. It starts again at
  // zero after an interim answer.
  std::size_t head_bytes = 0;
  bool head_done = false;
  // The final HEADERS frame carried END_STREAM, so no DATA follows and the response reports no
  // body.
  bool ended_with_head = false;

  // Body bytes the client has not read yet, and whether the body is whole.
  std::deque<std::uint8_t> body;
  bool body_done = false;
  // Gone from the session; `error` tells how when it was not a clean end.
  bool closed = false;
  // Set only while the body is incomplete. A reset that arrives after a whole body leaves it
  // empty, so the answer still counts as complete.
  std::optional<base::IoError> error;
  // The response was dropped: arriving data is given back at once.
  bool abandoned = false;
  // Wakes whoever waits on this stream: first send, waiting for the head, then the response,
  // waiting for body bytes. Both check the state again after waking.
  base::Notify wake;

  // Request body bytes the session has not taken yet.
  h2::BodyUpload upload;
};

}  // namespace

// The connection's shared state. The driver, the sender and the responses each hold it by
// shared_ptr, so a response can still be read after the sender is gone, and buffered bytes stay
// readable after the driver has ended.
class Http2Session {
 public:
  Http2Session(std::unique_ptr<base::ByteStream> stream, std::shared_ptr<base::Clock> clock)
      : stream_(std::move(stream)), clock_(std::move(clock)) {}
  ~Http2Session() {
    if (ng_) nghttp2_session_del(ng_);
  }
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  base::IoResult<void> init();

  // Senders.
  bool closed();
  base::IoResult<std::shared_ptr<H2Stream>> open_stream(const bhttp::request_header<>& request,
                                                        const RequestUri& uri, bool with_body);
  void release_sender();
  // Gives up a stream whose response nobody will read.
  void abandon(H2Stream& stream);
  // The client read `n` body bytes: the server may send that many more.
  void consumed(H2Stream& stream, std::size_t n);
  void resume_upload(H2Stream& stream);

  asio::awaitable<void> drive(std::shared_ptr<Http2Session> self);

  // Public because the response and the sender lock it directly. It is not recursive, so methods
  // that lock it must be called with it released, and it is let go before every co_await here.
  std::mutex mutex;

 private:
  h2::SessionIo io();
  asio::awaitable<base::IoResult<void>> read_loop();
  asio::awaitable<base::IoResult<void>> write_loop();
  asio::awaitable<base::IoResult<void>> ping_loop();
  // The driver has ended: every open stream fails with `why`.
  void end(const base::IoError& why);

  // The callbacks take no lock themselves. Any nghttp2 call that can trigger them has to be made
  // with the mutex held.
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
  std::shared_ptr<base::Clock> clock_;
  // Owns the streams nghttp2 still knows. nghttp2 holds raw pointers to each H2Stream and its
  // upload, so an entry has to stay until on_stream_close or end removes it.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Set once by end. From then on senders and responses leave nghttp2 alone.
  bool ended_ = false;
  bool closing_ = false;  // no sender left
  bool terminated_ = false;
  bool ping_acked_ = false;
  base::Notify want_write_;
  base::Notify ping_ack_;

  friend class Http2Sender;
};

namespace {

// The response of one stream; the body is read from what the session has
// buffered for it.
class Http2Response final : public UpstreamResponse {
 public:
  Http2Response(std::shared_ptr<Http2Session> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {
    // Read without the mutex: once head_done is set, the callbacks no longer write to the head or
    // to ended_with_head.
    head_ = stream_->head;
    // Judged by the frame, not by the length: a HEADERS frame without END_STREAM followed by an
    // empty DATA frame still reports a body, and the first read then returns 0.
    has_body_ = !stream_->ended_with_head;
    length_known_ = head_.count(bhttp::field::content_length) != 0;
  }
  // Dropping the response gives up whatever is left of the stream. After a stream that has closed
  // and was read to its end, there is nothing to reset or give back.
  ~Http2Response() override { session_->abandon(*stream_); }

  bool has_body() const override { return has_body_; }
  bool length_known() const override { return length_known_; }

  // Returns buffered bytes first, then the error, then 0 for the end, so data that came before a
  // reset still reaches the client. buf must not be empty, since a count of zero is treated as
  // nothing to hand out and leads to a wait.
  asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf) override {
    while (true) {
      std::size_t n = 0;
      {
        std::lock_guard lock(session_->mutex);
        auto& body = stream_->body;
        if (!body.empty()) {
          n = std::min(buf.size(), body.size());
          std::copy_n(body.begin(), n, buf.begin());
          body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (stream_->error) {
          co_return std::unexpected(*stream_->error);
        } else if (stream_->body_done || !has_body_) {
          co_return 0;
        }
      }
      if (n != 0) {
        // Called only after the lock above is released, because consumed takes the same mutex.
        session_->consumed(*stream_, n);
        co_return n;
      }
      co_await stream_->wake.notified();
    }
  }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<H2Stream> stream_;
  bool has_body_ = true;
  bool length_known_ = false;
};

// Resets the stream when the send ends without handing out a response
// (failure or cancellation).
class StreamClaim {
 public:
  StreamClaim(Http2Session& session, H2Stream& stream) : session_(&session), stream_(&stream) {}
  ~StreamClaim() {
    if (session_) session_->abandon(*stream_);
  }
  StreamClaim(const StreamClaim&) = delete;
  StreamClaim& operator=(const StreamClaim&) = delete;
  // Called once the response is about to take over the duty of abandoning the stream.
  void release() { session_ = nullptr; }

 private:
  Http2Session* session_;
  H2Stream* stream_;
};

// Field names a connection-specific meaning gives no place in HTTP/2.
constexpr std::array<std::string_view, 6> kConnectionFields = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"};

// The :authority value: the target's authority without its user part, else the Host field, else an
// empty string. "user@host:8443" becomes "host:8443"; the search runs from the right, so
// everything up to the last '@' goes.
std::string authority_of(const bhttp::request_header<>& request, const RequestUri& uri) {
  if (uri.authority) {
    std::string_view authority = *uri.authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    return std::string(authority);
  }
  const auto host = request.find(bhttp::field::host);
  return host == request.end() ? std::string() : std::string(host->value());
}

}  // namespace

// Builds the field list in the order HTTP/2 demands, with the pseudo-header fields before all
// regular ones. Names are lowered because HTTP/2 treats upper-case field names as malformed.
std::vector<std::pair<std::string, std::string>> http2_request_fields(
    const bhttp::request_header<>& request, const RequestUri& uri) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":method", std::string(request.method_string()));
  fields.emplace_back(":scheme", uri.scheme.value_or("https"));
  fields.emplace_back(":authority", authority_of(request, uri));
  fields.emplace_back(":path", uri.path_and_query.empty() ? "/" : uri.path_and_query);
  for (const auto& field : request) {
    auto name = base::ascii_lower(field.name_string());
    const std::string_view value(field.value().data(), field.value().size());
    // Host is dropped along with the connection fields because its value already travels as
    // :authority, or is overridden by the target's own authority.
    if (std::ranges::find(kConnectionFields, name) != kConnectionFields.end()) continue;
    // HTTP/2 allows TE only with the value "trailers": "TE: Trailers" passes, while "TE: gzip" or
    // "TE: trailers, gzip" is dropped whole.
    if (name == "te" && !base::ascii_iequals(value, "trailers")) continue;
    fields.emplace_back(std::move(name), std::string(value));
  }
  return fields;
}

// Creates the nghttp2 session and queues the settings. Nothing is sent here; the frames wait for
// the driver's write loop.
base::IoResult<void> Http2Session::init() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0)
    return std::unexpected(library_error(rv));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Http2Session::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
  nghttp2_option* option = nullptr;
  int rv = nghttp2_option_new(&option);
  if (rv == 0) {
    // Windows open only as far as the client has read.
    nghttp2_option_set_no_auto_window_update(option, 1);
    rv = nghttp2_session_client_new2(&ng_, callbacks, this, option);
  }
  // nghttp2 has copied the options and callbacks into the session by now, so both are freed
  // whether or not its creation worked.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return std::unexpected(library_error(rv));

  const std::array<nghttp2_settings_entry, 4> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2HeaderListLimit},
  }};
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // The initial window setting covers streams only. The connection's window, addressed as stream
  // 0, has to be raised separately, or it would stay at the protocol's 65535 bytes and hold back
  // all streams together.
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  if (rv != 0) return std::unexpected(library_error(rv));
  return {};
}

// True also when nghttp2 refuses new requests, for instance after a GOAWAY or once the stream ids
// are used up. Streams already open may still be running then.
bool Http2Session::closed() {
  std::lock_guard lock(mutex);
  return ended_ || !nghttp2_session_check_request_allowed(ng_);
}

// Submits the request and registers its stream in one locked step, so no callback can meet a
// stream that streams_ does not hold yet.
base::IoResult<std::shared_ptr<H2Stream>> Http2Session::open_stream(
    const bhttp::request_header<>& request, const RequestUri& uri, bool with_body) {
  const auto fields = http2_request_fields(request, uri);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // These entries only point into fields. Without the no-copy flags nghttp2 copies names and
    // values on submit, so fields may go away when this method returns.
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto stream = std::make_shared<H2Stream>();
  nghttp2_data_provider provider{};
  // nghttp2 keeps this pointer and reads the upload through it as it builds DATA frames, which is
  // why the stream lives on the heap under shared ownership.
  provider.source.ptr = &stream->upload;
  provider.read_callback = &h2::read_body_upload;
  {
    std::lock_guard lock(mutex);
    // Checked again under the lock, because the session may have ended since a caller last asked
    // closed().
    if (ended_ || closing_ || !nghttp2_session_check_request_allowed(ng_))
      return std::unexpected(not_ready());
    const auto id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(),
                                           with_body ? &provider : nullptr, stream.get());
    if (id < 0) return std::unexpected(library_error(id));
    stream->id = id;
    streams_.emplace(id, stream);
  }
  want_write_.notify_one();
  return stream;
}

// Forbids new streams and wakes the write loop, which ends the session at once if it is idle, or
// after the last open stream has closed.
void Http2Session::release_sender() {
  {
    std::lock_guard lock(mutex);
    closing_ = true;
  }
  want_write_.notify_one();
}

// Leaves the stream in streams_: once the reset has gone out, nghttp2 reports the close and
// on_stream_close removes it. Data arriving until then is dropped by on_data_chunk_recv.
void Http2Session::abandon(H2Stream& stream) {
  {
    std::lock_guard lock(mutex);
    stream.abandoned = true;
    if (!ended_) {
      if (!stream.closed)
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
      // What was received and never read still counts against the
      // connection's window.
      if (!stream.body.empty()) nghttp2_session_consume(ng_, stream.id, stream.body.size());
    }
    stream.body.clear();
  }
  want_write_.notify_one();
}

// Automatic window updates are off, so this call is what reopens the window. A client that stops
// reading thereby stops the server after at most one stream window of data.
void Http2Session::consumed(H2Stream& stream, std::size_t n) {
  {
    std::lock_guard lock(mutex);
    if (ended_) return;
    nghttp2_session_consume(ng_, stream.id, n);
  }
  want_write_.notify_one();
}

// Needed after bytes or the end mark are added, as nghttp2 does not ask a deferred body source
// again by itself. If the source is not deferred, nghttp2 is still going to ask it and nothing
// needs doing.
void Http2Session::resume_upload(H2Stream& stream) {
  {
    std::lock_guard lock(mutex);
    if (ended_ || stream.closed || !stream.upload.deferred) return;
    stream.upload.deferred = false;
    nghttp2_session_resume_data(ng_, stream.id);
  }
  want_write_.notify_one();
}

// Only the first call has an effect, so the reason drive passes wins over the one from its guard.
// Streams whose body is whole get no error and can still be read to their end.
void Http2Session::end(const base::IoError& why) {
  std::map<std::int32_t, std::shared_ptr<H2Stream>> open;
  {
    std::lock_guard lock(mutex);
    if (ended_) return;
    ended_ = true;
    open.swap(streams_);
    for (auto& [id, stream] : open) {
      stream->closed = true;
      if (!stream->body_done) stream->error = why;
    }
  }
  // The upload side is woken too, since send may be waiting for room rather than for the head.
  for (auto& [id, stream] : open) {
    stream->wake.notify_one();
    stream->upload.space.notify_one();
  }
}

// Collects one field of a response head. The fields of trailers are skipped, though the frame that
// carried them still marks the body's end in on_frame_recv.
int Http2Session::on_header(nghttp2_session* ng, const nghttp2_frame* frame,
                            const std::uint8_t* name, std::size_t namelen,
                            const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* stream =
      static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  // Trailers have no place in the answer to the client.
  if (!stream || stream->head_done) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // The announced limit, counted as the settings count it.
  stream->head_bytes += namelen + valuelen + 32;
  // This error makes nghttp2 reset only this stream; the connection and its other streams go on. A
  // field counts name, value and 32 bytes: ":status" with "200" adds 7 + 3 + 32 = 42.
  if (stream->head_bytes > kH2HeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (n == ":status") {
    unsigned status = 0;
    // Builds the number digit by digit: "204" gives 2, then 20, then 204.
    for (const char c : v)
      status = status * 10 + static_cast<unsigned>(c - '0');
    stream->status = status;
  } else if (!n.starts_with(':')) {
    stream->head.insert(boost::beast::string_view(n.data(), n.size()),
                        boost::beast::string_view(v.data(), v.size()));
  }
  return 0;
}

// Runs once a frame is complete. For HEADERS, on_header has then seen all its fields, so this is
// where the head becomes final.
int Http2Session::on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_PING) {
    if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self.ping_acked_ = true;
      self.ping_ack_.notify_one();
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* stream =
      static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!stream) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
    // With a 103 followed by a 200, the fields of the 103 are thrown away here and the head is
    // filled anew from the second block.
    if (stream->status < 200) {
      // An interim answer (100 Continue, 103): the final head follows.
      stream->head = {};
      stream->head_bytes = 0;
      stream->status = 0;
      return 0;
    }
    // Beast writes versions as major times ten plus minor, so 20 stands for HTTP/2.0 as 11 does
    // for HTTP/1.1.
    stream->head.version(20);
    stream->head.result(stream->status);
    stream->head_done = true;
    stream->ended_with_head = end_stream;
  }
  if (end_stream) stream->body_done = true;
  stream->wake.notify_one();
  return 0;
}

// Buffered bytes are not credited here; that happens when the client reads them. Bytes nobody will
// read are credited at once, or they would use up the window the other streams share.
int Http2Session::on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void*) {
  auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, stream_id));
  if (!stream || stream->abandoned) {
    nghttp2_session_consume(ng, stream_id, len);
    return 0;
  }
  stream->body.insert(stream->body.end(), data, data + len);
  stream->wake.notify_one();
  return 0;
}

// Settles how the stream ended: an error code before the body is whole becomes a stream error, a
// close without one becomes a premature end, and a close after a whole body is no error.
int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                  std::uint32_t error_code, void* user) {
  auto& self = *static_cast<Http2Session*>(user);
  const auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  // Moved out before the erase, so the stream stays alive for the rest of this callback even if no
  // sender or response holds it.
  auto stream = std::move(it->second);
  self.streams_.erase(it);
  stream->closed = true;
  if (error_code != NGHTTP2_NO_ERROR && !stream->body_done) {
    stream->error =
        http2_error(fmt::format("stream error received: {}", nghttp2_http2_strerror(error_code)));
  } else if (!stream->body_done) {
    stream->error = connection_closed();
  }
  stream->wake.notify_one();
  stream->upload.space.notify_one();
  return 0;
}

h2::SessionIo Http2Session::io() {
  return h2::SessionIo{
      .stream = *stream_,
      .session = ng_,
      .mutex = mutex,
      .want_write = want_write_,
      .library_error = [](int code) { return library_error(code); },
      .closed_error = [] { return connection_closed(); },
  };
}

asio::awaitable<base::IoResult<void>> Http2Session::read_loop() {
  co_return co_await h2::read_into_session(io());
}

// Once no sender and no stream is left, the session ends with GOAWAY.
asio::awaitable<base::IoResult<void>> Http2Session::write_loop() {
  co_return co_await h2::write_from_session(io(), [this] {
    if (closing_ && streams_.empty() && !terminated_) {
      // Keeps the termination to a single call, however often the condition is checked.
      terminated_ = true;
      nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    }
  });
}

asio::awaitable<base::IoResult<void>> Http2Session::ping_loop() {
  while (true) {
    co_await clock_->sleep_for(kH2PingInterval);
    {
      std::lock_guard lock(mutex);
      // Only while requests are open.
      if (streams_.empty()) continue;
      ping_acked_ = false;
      nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
    }
    want_write_.notify_one();
    // Fixed once per ping, so a wake-up without an acknowledgement does not extend the wait.
    const auto deadline = clock_->now() + kH2PingTimeout;
    while (true) {
      {
        std::lock_guard lock(mutex);
        // The flag decides, not the wake-up: it was cleared when this ping was submitted, so a
        // notification alone does not count as an answer.
        if (ping_acked_) break;
      }
      asio::awaitable<void> acked = ping_ack_.notified();
      auto in_time = co_await base::with_deadline(*clock_, deadline, std::move(acked));
      if (!in_time)
        co_return std::unexpected(
            base::IoError::custom(base::IoKind::TimedOut, "http2 error: keep-alive timed out"));
    }
  }
}

// Runs the connection until one of its loops ends. The self parameter keeps the session alive for
// the whole run, including the guard's last call.
asio::awaitable<void> Http2Session::drive(std::shared_ptr<Http2Session> self) {
  // Whatever ends the driver (the server, an error, the core's stop) fails
  // the streams still open.
  struct EndGuard {
    Http2Session& session;
    ~EndGuard() { session.end(connection_closed()); }
  } guard{*self};

  using namespace asio::experimental::awaitable_operators;
  // The first loop to return decides the outcome and the other two are cancelled. Errors come back
  // as values, so a failing loop ends the wait just like a finished one.
  auto outcome = co_await (read_loop() || write_loop() || ping_loop());
  // Index 1 is the write loop. Only its return without an error earns the orderly shutdown below.
  const bool clean = outcome.index() == 1 && std::get<1>(outcome).has_value();
  base::IoError why = connection_closed();
  std::visit(
      [&](const base::IoResult<void>& r) {
        if (!r && r.error().kind() != base::IoKind::UnexpectedEof) why = r.error();
      },
      outcome);
  // Comes before the shutdown, so that waiting senders and responses learn the outcome without
  // waiting for the peer.
  end(why);
  if (clean) (void)co_await stream_->shutdown();
  // Releases the connection now, even if a sender or an unread response keeps the session object
  // alive much longer.
  stream_.reset();
}

Http2Sender::Http2Sender(std::shared_ptr<Http2Session> session) : session_(std::move(session)) {}

Http2Sender::~Http2Sender() {
  session_->release_sender();
}

bool Http2Sender::closed() const {
  return session_->closed();
}

// Sends the request and returns once the final head is in; the whole request body is handed over
// first unless the stream closes early. Any other way out, cancellation included, resets the
// stream through the claim.
asio::awaitable<base::IoResult<std::unique_ptr<UpstreamResponse>>> Http2Sender::send(
    const bhttp::request_header<>& request, const RequestUri& uri, RequestBody body) {
  auto& session = *session_;
  auto opened = session.open_stream(request, uri, body.source != nullptr);
  if (!opened) co_return std::unexpected(opened.error());
  const auto stream = std::move(*opened);
  StreamClaim claim(session, *stream);

  // The body goes out as the session takes it, at most kUploadLimit ahead.
  if (body.source) {
    std::vector<std::uint8_t> buf(kReadSize);
    bool done = false;
    while (!done) {
      bool room = false;
      {
        std::lock_guard lock(session.mutex);
        // A stream that ended early (reset, or answered before the body was
        // all sent) takes no more; its head or error tells the rest.
        if (stream->closed) break;
        // Tested before the read, so one more buffer may be added on top: with 65535 bytes pending
        // there is still room, with 65536 there is none.
        room = stream->upload.pending() < kUploadLimit;
      }
      if (!room) {
        co_await stream->upload.space.notified();
        continue;
      }
      auto n = co_await body.source->read(base::MutableByteSpan(buf.data(), buf.size()));
      if (!n) co_return std::unexpected(n.error());
      {
        std::lock_guard lock(session.mutex);
        // The stream may have closed while the client was being read, as the lock was not held.
        // These bytes are then dropped, and the loop below reports the head or the error.
        if (stream->closed) break;
        if (*n == 0) {
          stream->upload.eof = true;
          done = true;
        } else {
          stream->upload.bytes.insert(stream->upload.bytes.end(), buf.begin(),
                                      buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }
      session.resume_upload(*stream);
    }
  }

  while (true) {
    {
      std::lock_guard lock(session.mutex);
      // Checked before the error, so a head that arrived ahead of a reset is still handed out and
      // the error surfaces when its body is read.
      if (stream->head_done) break;
      if (stream->error) co_return std::unexpected(*stream->error);
      if (stream->closed) co_return std::unexpected(connection_closed());
    }
    co_await stream->wake.notified();
  }
  claim.release();
  std::unique_ptr<UpstreamResponse> response = std::make_unique<Http2Response>(session_, stream);
  co_return std::move(response);
}

// Returns without waiting for the server: the first request may be queued before any byte has been
// exchanged. The spawned driver holds its own reference, and dropping the last copy of the
// returned sender lets the connection wind down.
base::IoResult<std::shared_ptr<Http2Sender>> start_http2_connection(
    std::unique_ptr<base::ByteStream> stream, const proxy::InboundContext& context,
    asio::any_io_executor ex) {
  auto session = std::make_shared<Http2Session>(std::move(stream), context.clock);
  if (auto made = session->init(); !made)
    return std::unexpected(
        base::IoError::other(fmt::format("http2 handshake failed: {}", made.error().display())));
  context.connections.spawn(ex, [session] { return session->drive(session); });
  return std::make_shared<Http2Sender>(session);
}

}  // namespace tarnix::core::inbound::http
