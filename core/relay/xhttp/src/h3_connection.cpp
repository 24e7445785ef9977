/*
 * Runs HTTP/3 requests over one QUIC connection, joining ngtcp2 (transport) and nghttp3 (framing)
 * to coroutine readers and writers. QUIC events enter through H3Core's overrides, which feed
 * nghttp3; its callbacks fill the stream's H3StreamState and wake the waiting coroutine. Uploads
 * go the other way: a writer queues a chunk and resumes the stream, and nghttp3 pulls it through
 * read_body when the transport asks for pending data. H3Session::locked takes the connection lock
 * that guards this state, so coroutines test it under the lock and wait outside it.
 * start_h3_client comes first and yields the sender that opens requests.
 */
#include "core/relay/xhttp/h3_connection.hpp"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include "base/notify.hpp"
#include "core/relay/xhttp/packet_up.hpp"

namespace tarnix::core::xhttp {

namespace asio = boost::asio;
using tls::quic::QuicClosed;
using tls::quic::QuicStreamApplication;
using tls::quic::QuicTlsSession;

namespace {

// The names of the HTTP/3 error codes a server sends (RFC 9114 8.1).
std::string h3_code_name(std::uint64_t code) {
  switch (code) {
    case NGHTTP3_H3_NO_ERROR:
      return "H3_NO_ERROR";
    case NGHTTP3_H3_GENERAL_PROTOCOL_ERROR:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case NGHTTP3_H3_INTERNAL_ERROR:
      return "H3_INTERNAL_ERROR";
    case NGHTTP3_H3_STREAM_CREATION_ERROR:
      return "H3_STREAM_CREATION_ERROR";
    case NGHTTP3_H3_CLOSED_CRITICAL_STREAM:
      return "H3_CLOSED_CRITICAL_STREAM";
    case NGHTTP3_H3_FRAME_UNEXPECTED:
      return "H3_FRAME_UNEXPECTED";
    case NGHTTP3_H3_FRAME_ERROR:
      return "H3_FRAME_ERROR";
    case NGHTTP3_H3_EXCESSIVE_LOAD:
      return "H3_EXCESSIVE_LOAD";
    case NGHTTP3_H3_ID_ERROR:
      return "H3_ID_ERROR";
    case NGHTTP3_H3_SETTINGS_ERROR:
      return "H3_SETTINGS_ERROR";
    case NGHTTP3_H3_MISSING_SETTINGS:
      return "H3_MISSING_SETTINGS";
    case NGHTTP3_H3_REQUEST_REJECTED:
      return "H3_REQUEST_REJECTED";
    case NGHTTP3_H3_REQUEST_CANCELLED:
      return "H3_REQUEST_CANCELLED";
    case NGHTTP3_H3_REQUEST_INCOMPLETE:
      return "H3_REQUEST_INCOMPLETE";
    case NGHTTP3_H3_MESSAGE_ERROR:
      return "H3_MESSAGE_ERROR";
    case NGHTTP3_H3_CONNECT_ERROR:
      return "H3_CONNECT_ERROR";
    case NGHTTP3_H3_VERSION_FALLBACK:
      return "H3_VERSION_FALLBACK";
    // A code without a name here is shown in hex, so 300 gives "0x12c".
    default:
      return fmt::format("{:#x}", code);
  }
}

// Copies only the pointer and length; the bytes stay owned by nghttp3 or by the stream's unacked
// chunks.
ngtcp2_vec quic_vec(const nghttp3_vec& v) {
  return ngtcp2_vec{v.base, v.len};
}

}  // namespace

base::IoError xhttp_h3_error(std::string_view context, std::string_view why) {
  return base::IoError::other(fmt::format("xhttp h3 {}: {}", context, why));
}

// One request stream. Everything but the notifiers is under the QUIC
// connection's lock.
struct H3StreamState {
  std::int64_t id = -1;

  // Upload: chunks nghttp3 has not taken yet, and those it took that the
  // server has not acknowledged (their bytes must stay until then).
  std::deque<base::Bytes> unsent;
  std::deque<base::Bytes> unacked;
  // Bytes of unacked.front() already acknowledged; it stays below that chunk's size between calls,
  // because on_acked drops a finished chunk and resets this to 0.
  std::size_t front_acked = 0;
  // Running totals of body bytes queued by write() and handed to nghttp3 by read_body. Neither
  // goes down, so a writer can wait for taken to reach the value queued had after its own chunk.
  std::uint64_t queued = 0;
  std::uint64_t taken = 0;
  // Set by shutdown(); read_body reports the end of the body once unsent is empty as well.
  bool body_end = false;
  std::optional<std::string> write_error;

  // Download.
  std::optional<unsigned> status;
  // True once a final (200 or above) head has arrived, which also guarantees that status holds a
  // value.
  bool head_done = false;
  std::deque<base::Bytes> chunks;
  bool ended = false;
  std::optional<std::string> read_error;
  // Set when QUIC has closed this stream; its id must not be resumed or cancelled after that.
  bool closed = false;

  base::Notify writable;
  base::Notify readable;

  // The first reason is kept on both sides, so a later general "stream closed" does not hide a
  // more exact one. A response that has already ended gets no read error, and its reader still
  // sees a normal end. Both notifiers fire because a writer and a reader may be waiting at the
  // same time.
  void fail(const std::string& why) {
    if (!write_error) write_error = why;
    if (!ended && !read_error) read_error = why;
    writable.notify_one();
    readable.notify_one();
  }
};

// The HTTP/3 side of a QUIC connection: nghttp3 and the request streams.
class H3Core final : public QuicStreamApplication {
 public:
  ~H3Core() override {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
  }

  // Must run under the connection lock before the core is set as the stream application, since the
  // overrides use h3_ without a check. nghttp3 keeps `this` as its user data, so the object has to
  // stay at one address. HTTP/3 requires the control stream, so failing to open or bind it fails
  // the start.
  base::IoResult<void> start(QuicTlsSession& session) {
    conn_ = session.conn();
    nghttp3_callbacks callbacks{};
    callbacks.acked_stream_data = on_acked;
    callbacks.stream_close = on_stream_close;
    callbacks.recv_data = on_recv_data;
    callbacks.deferred_consume = on_deferred_consume;
    callbacks.recv_header = on_recv_header;
    callbacks.end_headers = on_end_headers;
    callbacks.end_stream = on_end_stream;
    callbacks.stop_sending = on_stop_sending;
    callbacks.reset_stream = on_reset_stream;
    callbacks.shutdown = on_shutdown;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (int rv = nghttp3_conn_client_new(&h3_, &callbacks, &settings, nullptr, this); rv != 0)
      return std::unexpected(base::IoError::other(nghttp3_strerror(rv)));
    std::int64_t control = -1, encoder = -1, decoder = -1;
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &control, nullptr); rv != 0)
      return std::unexpected(
          base::IoError::other(fmt::format("control stream: {}", ngtcp2_strerror(rv))));
    if (int rv = nghttp3_conn_bind_control_stream(h3_, control); rv != 0)
      return std::unexpected(
          base::IoError::other(fmt::format("control stream: {}", nghttp3_strerror(rv))));
    // The QPACK streams are given up without failing when they cannot open.
    if (ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) == 0 &&
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) == 0)
      (void)nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder);
    return {};
  }

  // Under the lock: whether a request can go now.
  base::IoResult<void> ready_locked() const {
    if (closed_why_) return std::unexpected(base::IoError::other(*closed_why_));
    if (going_away_) return std::unexpected(base::IoError::other("connection going away"));
    return {};
  }

  // Under the lock: opens the stream and submits the request; nothing when
  // the server grants no stream now.
  base::IoResult<std::shared_ptr<H3StreamState>> submit_locked(const std::vector<nghttp3_nv>& nva,
                                                               bool body) {
    if (auto ok = ready_locked(); !ok) return std::unexpected(std::move(ok.error()));
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // Running out of stream credit is not an error: the null pointer tells send_request to wait
    // for more_streams() and try again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<H3StreamState>();
    if (rv != 0) return std::unexpected(base::IoError::other(ngtcp2_strerror(rv)));
    auto state = std::make_shared<H3StreamState>();
    state->id = id;
    static const nghttp3_data_reader reader{read_body};
    // nghttp3 holds the state as a raw pointer and passes it to the stream callbacks; the entry in
    // streams_ is what keeps it alive. Without a body no reader is given, and the request ends
    // with its headers.
    if (int sent = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(),
                                               body ? &reader : nullptr, state.get());
        sent != 0) {
      (void)ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
      return std::unexpected(base::IoError::other(nghttp3_strerror(sent)));
    }
    streams_[id] = state;
    return state;
  }

  // After read_body answers WOULDBLOCK, nghttp3 stops asking the stream for data until it is
  // resumed, so new chunks or the end of the body would stay unsent without this call.
  void resume_locked(const H3StreamState& state) {
    if (!state.closed) (void)nghttp3_conn_resume_stream(h3_, state.id);
  }

  // Gives back the credit of `n` body bytes taken by the reader.
  void consumed_locked(const H3StreamState& state, std::size_t n) {
    if (closed_why_ || n == 0) return;
    (void)ngtcp2_conn_extend_max_stream_offset(conn_, state.id, n);
    // A body byte counts against both the stream window and the connection window, so both must be
    // extended or the connection window would run dry over many requests.
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  // Both halves are gone: a stream still open is cancelled.
  void abandon_locked(H3StreamState& state) {
    if (state.closed || closed_why_) return;
    (void)ngtcp2_conn_shutdown_stream(conn_, state.id, NGHTTP3_H3_REQUEST_CANCELLED);
  }

  // The flag is atomic and separately owned, so it can be read without the lock and after the core
  // is gone.
  bool is_closed() const { return closed_flag->load(); }

  std::shared_ptr<std::atomic<bool>> closed_flag = std::make_shared<std::atomic<bool>>(false);
  // Openers waiting for the server to grant more streams.
  base::Notify stream_credit;

  // QuicStreamApplication, all under the lock.
  int received(ngtcp2_conn* conn, std::int64_t stream_id, base::ByteSpan data, bool fin) override {
    // The returned count leaves out DATA payload passed to on_recv_data. Framing and header bytes
    // get their credit back right here, while payload gets it in consumed_locked when the reader
    // takes the chunk. A slow reader thus holds the server back instead of letting chunks grow
    // without limit.
    const auto n = nghttp3_conn_read_stream(h3_, stream_id, data.data(), data.size(), fin ? 1 : 0);
    if (n < 0) {
      // Kept so that closed() can add the nghttp3 reason to the transport's more general text.
      failure_ = nghttp3_strerror(static_cast<int>(n));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    (void)ngtcp2_conn_extend_max_stream_offset(conn, stream_id, static_cast<std::uint64_t>(n));
    ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(n));
    return 0;
  }
  int acknowledged(std::int64_t stream_id, std::uint64_t bytes) override {
    return nghttp3_conn_add_ack_offset(h3_, stream_id, bytes) == 0 ? 0
                                                                   : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) override {
    // Runs on_stream_close while the state is still alive, so the entry may be erased only
    // afterwards. That callback records the reason with its code first, and the plain "stream
    // closed" below then fills in only where no reason was set.
    const int rv = nghttp3_conn_close_stream(h3_, stream_id, code.value_or(NGHTTP3_H3_NO_ERROR));
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    // A stream nghttp3 did not know (never submitted) still leaves.
    if (auto it = streams_.find(stream_id); it != streams_.end()) {
      it->second->closed = true;
      it->second->fail("stream closed");
      streams_.erase(it);
    }
    return 0;
  }
  int stream_reset(std::int64_t stream_id, std::uint64_t code) override {
    if (auto* state = find(stream_id))
      if (!state->ended && !state->read_error)
        state->read_error = fmt::format("stream reset by peer: {}", h3_code_name(code));
    return nghttp3_conn_shutdown_stream_read(h3_, stream_id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int stop_sending(std::int64_t stream_id, std::uint64_t code) override {
    if (auto* state = find(stream_id)) {
      if (!state->write_error)
        state->write_error = fmt::format("stream stopped by peer: {}", h3_code_name(code));
      state->writable.notify_one();
    }
    (void)ngtcp2_conn_shutdown_stream_write(conn_, stream_id, NGHTTP3_H3_NO_ERROR);
    return nghttp3_conn_shutdown_stream_read(h3_, stream_id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  int stream_unblocked(std::int64_t stream_id) override {
    (void)nghttp3_conn_unblock_stream(h3_, stream_id);
    return 0;
  }
  void more_streams() override { stream_credit.notify_one(); }
  // Asks nghttp3 which stream should send next and hands over at most 16 slices. Nothing counts as
  // sent yet: written() must report the bytes the transport accepted, or nghttp3 would offer the
  // same data again.
  int pending(Pending& out) override {
    nghttp3_vec vec[16];
    int fin = 0;
    const auto n = nghttp3_conn_writev_stream(h3_, &out.stream_id, &fin, vec, std::size(vec));
    if (n < 0) {
      failure_ = nghttp3_strerror(static_cast<int>(n));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The fin can come with no data at all, when the body ends after its last chunk was already
    // taken.
    out.fin = fin != 0;
    for (nghttp3_ssize i = 0; i < n; ++i)
      out.data.push_back(quic_vec(vec[i]));
    return 0;
  }
  int written(std::int64_t stream_id, std::size_t bytes) override {
    return nghttp3_conn_add_write_offset(h3_, stream_id, bytes) == 0 ? 0
                                                                     : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Takes the stream out of nghttp3's schedule while flow control stops it, so other streams can
  // still send; stream_unblocked() puts it back.
  int blocked(std::int64_t stream_id) override {
    (void)nghttp3_conn_block_stream(h3_, stream_id);
    return 0;
  }
  int write_shut(std::int64_t stream_id) override {
    (void)nghttp3_conn_shutdown_stream_write(h3_, stream_id);
    if (auto* state = find(stream_id)) {
      if (!state->write_error) state->write_error = "stream closed for writing";
      state->writable.notify_one();
    }
    return 0;
  }
  void closed(const QuicClosed& why) override {
    // The nghttp3 reason goes in brackets after the transport's text, as in "connection closed:
    // text (reason)".
    const std::string text =
        failure_.empty() ? why.text : fmt::format("{} ({})", why.text, failure_);
    closed_why_ = fmt::format("connection closed: {}", text);
    // The reason is stored in each state before the map lets go of it. The request halves share
    // ownership of the states, so they can still read the error after the map is cleared.
    for (auto& [id, state] : streams_)
      state->fail(*closed_why_);
    streams_.clear();
    closed_flag->store(true);
    // Wakes one opener; it finds closed_why_ in submit_locked, fails, and passes the wake on to
    // the next in send_request.
    stream_credit.notify_one();
  }
  std::uint64_t no_error_code() const override { return NGHTTP3_H3_NO_ERROR; }

 private:
  H3StreamState* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  static H3Core& self(void* user_data) { return *static_cast<H3Core*>(user_data); }
  static H3StreamState* stream_of(void* stream_user_data) {
    return static_cast<H3StreamState*>(stream_user_data);
  }

  // nghttp3 calls this under the lock when it wants body data. With nothing queued it answers
  // WOULDBLOCK while the body is open, or the end flag with no data after shutdown().
  static nghttp3_ssize read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t,
                                 std::uint32_t* flags, void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr) return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (state->unsent.empty()) {
      if (!state->body_end) return NGHTTP3_ERR_WOULDBLOCK;
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    // One write, one DATA frame.
    state->unacked.push_back(std::move(state->unsent.front()));
    state->unsent.pop_front();
    // The slice points into this chunk and is not copied, so the chunk must stay in unacked until
    // on_acked drops it. Adding to or popping from the ends of a deque does not move the other
    // elements, so the pointer stays good.
    base::Bytes& chunk = state->unacked.back();
    vec[0] = nghttp3_vec{chunk.data(), chunk.size()};
    state->taken += chunk.size();
    // When this is the last chunk and the body is already ended, the end goes out with it and no
    // further call is needed.
    if (state->unsent.empty() && state->body_end) *flags |= NGHTTP3_DATA_FLAG_EOF;
    state->writable.notify_one();
    return 1;
  }

  static int on_acked(nghttp3_conn*, std::int64_t, std::uint64_t n, void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr) return 0;
    // Acknowledged bytes are taken off the oldest chunks first. With chunks of 10 and 5 bytes and
    // n = 12, the first is dropped, front_acked becomes 2 and the second stays; a later n = 3
    // completes and drops it.
    while (n > 0 && !state->unacked.empty()) {
      const std::size_t left = state->unacked.front().size() - state->front_acked;
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      state->front_acked += step;
      n -= step;
      if (state->front_acked == state->unacked.front().size()) {
        state->unacked.pop_front();
        state->front_acked = 0;
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp3_conn*, std::int64_t, std::uint64_t code, void*,
                             void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr) return 0;
    if (code != NGHTTP3_H3_NO_ERROR)
      state->fail(fmt::format("stream closed with {}", h3_code_name(code)));
    else
      state->fail("stream closed");
    return 0;
  }

  static int on_recv_data(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t n,
                          void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr || n == 0) return 0;
    // The data is copied because nghttp3's buffer is valid only during the callback. No credit is
    // given back here; that happens when next_chunk() removes the chunk.
    state->chunks.emplace_back(data, data + n);
    state->readable.notify_one();
    return 0;
  }

  // Covers bytes that nghttp3 held back while a stream waited for QPACK table updates. They were
  // not in the count returned by nghttp3_conn_read_stream, so their credit is given back now.
  static int on_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t n,
                                 void* user_data, void*) {
    auto& core = self(user_data);
    (void)ngtcp2_conn_extend_max_stream_offset(core.conn_, stream_id, n);
    ngtcp2_conn_extend_max_offset(core.conn_, n);
    return 0;
  }

  static int on_recv_header(nghttp3_conn*, std::int64_t, std::int32_t token, nghttp3_rcbuf*,
                            nghttp3_rcbuf* value, std::uint8_t, void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr || token != NGHTTP3_QPACK_TOKEN__STATUS) return 0;
    const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    unsigned status = 0;
    const auto* text = reinterpret_cast<const char*>(v.base);
    // A value that does not start with a number leaves status as it was, and on_end_headers then
    // does not mark the head as done unless an earlier one was final.
    if (std::from_chars(text, text + v.len, status).ec != std::errc{}) return 0;
    state->status = status;
    return 0;
  }

  static int on_end_headers(nghttp3_conn*, std::int64_t, int, void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr) return 0;
    // An interim (1xx) head is not the response.
    if (state->status && *state->status >= 200) {
      // With a 103 head followed by a 200 head, the first leaves head_done false; the second
      // overwrites status and wakes the reader.
      state->head_done = true;
      state->readable.notify_one();
    }
    return 0;
  }

  static int on_end_stream(nghttp3_conn*, std::int64_t, void*, void* stream_user_data) {
    H3StreamState* state = stream_of(stream_user_data);
    if (state == nullptr) return 0;
    state->ended = true;
    state->readable.notify_one();
    return 0;
  }

  static int on_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code,
                             void* user_data, void*) {
    (void)ngtcp2_conn_shutdown_stream_read(self(user_data).conn_, stream_id, code);
    return 0;
  }

  static int on_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code,
                             void* user_data, void*) {
    (void)ngtcp2_conn_shutdown_stream_write(self(user_data).conn_, stream_id, code);
    return 0;
  }

  static int on_shutdown(nghttp3_conn*, std::int64_t, void* user_data) {
    // Streams already open go on; only new requests are refused, through ready_locked().
    self(user_data).going_away_ = true;
    return 0;
  }

  nghttp3_conn* h3_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  std::map<std::int64_t, std::shared_ptr<H3StreamState>> streams_;
  std::optional<std::string> closed_why_;
  bool going_away_ = false;
  std::string failure_;
};

// What keeps the connection open: the QUIC connection and its HTTP/3 side.
class H3Session {
 public:
  H3Session(std::unique_ptr<QuicCarrier> carrier, std::shared_ptr<H3Core> core)
      : carrier_(std::move(carrier)), core_(std::move(core)) {}

  // Runs f under the connection lock and returns its result. The result is read right after
  // with_session returns, so f must have run by then. The optional lets R be a type without a
  // default constructor. f must not suspend, as the lock covers just this call.
  template <class F>
  auto locked(F&& f) {
    using R = decltype(f(*core_));
    if constexpr (std::is_void_v<R>) {
      carrier_->with_session([&](QuicTlsSession&) { f(*core_); });
    } else {
      std::optional<R> result;
      carrier_->with_session([&](QuicTlsSession&) { result.emplace(f(*core_)); });
      return std::move(*result);
    }
  }

  H3Core& core() { return *core_; }

 private:
  std::unique_ptr<QuicCarrier> carrier_;
  std::shared_ptr<H3Core> core_;
};

// Held by both halves of a request: when both are gone, a stream that is
// still open is cancelled.
class H3StreamClaim {
 public:
  H3StreamClaim(std::shared_ptr<H3Session> session, std::shared_ptr<H3StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  // Runs when the last half lets go of the claim. abandon_locked does nothing if the stream or
  // connection has already closed, so a finished request is not cancelled.
  ~H3StreamClaim() {
    session_->locked([&](H3Core& core) { core.abandon_locked(*state_); });
  }
  // A copy would cancel the stream when the copy died, while the halves were still using it, so
  // the claim is shared by pointer.
  H3StreamClaim(const H3StreamClaim&) = delete;
  H3StreamClaim& operator=(const H3StreamClaim&) = delete;

 private:
  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3StreamState> state_;
};

H3UploadWriter::H3UploadWriter(std::shared_ptr<H3Session> session,
                               std::shared_ptr<H3StreamState> state,
                               std::shared_ptr<H3StreamClaim> claim)
    : session_(std::move(session)), state_(std::move(state)), claim_(std::move(claim)) {}

// Queues one copy of data and waits until nghttp3 has taken it, which is earlier than its delivery
// to the server. This keeps a writer from piling up chunks faster than the connection sends them.
asio::awaitable<base::IoResult<std::size_t>> H3UploadWriter::write(base::ByteSpan data) {
  if (data.empty()) co_return 0;
  if (released_)
    co_return std::unexpected(base::IoError::other("xhttp h3 writer in an unexpected state"));
  // The target is the queued total after this chunk: writing 100 and then 50 bytes gives targets
  // 100 and 150. Zero means the chunk was refused, which cannot clash with a real target because
  // data is not empty.
  const std::uint64_t target = session_->locked([&](H3Core& core) -> std::uint64_t {
    if (state_->write_error) return 0;
    state_->unsent.emplace_back(data.begin(), data.end());
    state_->queued += data.size();
    core.resume_locked(*state_);
    return state_->queued;
  });
  for (;;) {
    auto error = session_->locked([&](H3Core&) -> std::optional<std::string> {
      // An empty string means success, a filled one is the error, and nullopt means wait on.
      // Success is tested first, so a chunk already taken counts as written even if the stream
      // failed afterwards.
      if (target != 0 && state_->taken >= target) return std::string();
      if (state_->write_error) return state_->write_error;
      return std::nullopt;
    });
    if (error && error->empty()) co_return data.size();
    if (error) {
      released_ = true;
      co_return std::unexpected(xhttp_h3_error("send_data failed", *error));
    }
    co_await state_->writable.notified();
  }
}

// Does not wait: it marks the end and lets nghttp3 pick it up. A second call, or one after a
// failed write, does nothing.
base::IoResult<void> H3UploadWriter::shutdown() {
  if (released_) return {};
  released_ = true;
  session_->locked([&](H3Core& core) {
    if (state_->write_error) return;
    state_->body_end = true;
    core.resume_locked(*state_);
  });
  return {};
}

H3DownloadReader::H3DownloadReader(std::shared_ptr<H3Session> session,
                                   std::shared_ptr<H3StreamState> state,
                                   std::shared_ptr<H3StreamClaim> claim,
                                   std::string_view status_prefix)
    : session_(std::move(session)),
      state_(std::move(state)),
      claim_(std::move(claim)),
      status_prefix_(status_prefix) {}

asio::awaitable<base::IoResult<unsigned>> H3DownloadReader::response_status() {
  for (;;) {
    auto status = session_->locked([&](H3Core&) -> std::optional<base::IoResult<unsigned>> {
      // A head that has arrived wins over a later error, so the caller still learns the status of
      // a response that was then cut off.
      if (state_->head_done) return *state_->status;
      if (state_->read_error)
        return std::unexpected(xhttp_h3_error("response failed", *state_->read_error));
      if (state_->ended)
        return std::unexpected(xhttp_h3_error("response failed", "stream ended before its head"));
      return std::nullopt;
    });
    if (status) co_return std::move(*status);
    co_await state_->readable.notified();
  }
}

asio::awaitable<base::IoResult<std::optional<base::Bytes>>> H3DownloadReader::next_chunk() {
  for (;;) {
    // The outer optional says whether there is an answer yet, and nullopt means wait. The inner
    // one tells a chunk from the end of the body.
    auto chunk = session_->locked(
        [&](H3Core& core) -> std::optional<base::IoResult<std::optional<base::Bytes>>> {
          // Received chunks go out before the end or an error is reported, so data that came in
          // before a failure is not lost.
          if (!state_->chunks.empty()) {
            base::Bytes front = std::move(state_->chunks.front());
            state_->chunks.pop_front();
            core.consumed_locked(*state_, front.size());
            return std::optional<base::Bytes>(std::move(front));
          }
          if (state_->ended) return std::optional<base::Bytes>();
          if (state_->read_error)
            return std::unexpected(xhttp_h3_error("recv_data failed", *state_->read_error));
          return std::nullopt;
        });
    if (chunk) co_return std::move(*chunk);
    co_await state_->readable.notified();
  }
}

// Checks the response status on the first call, then serves the body. A result of 0 means the end
// of the body, an empty buf, or a call after the head was refused, whose error is reported once.
asio::awaitable<base::IoResult<std::size_t>> H3DownloadReader::read(base::MutableByteSpan buf) {
  if (buf.empty()) co_return 0;
  // A refused head is final: the response is gone and is not waited for
  // again.
  if (failed_) co_return 0;
  if (!streaming_) {
    auto status = co_await response_status();
    if (!status) {
      failed_ = true;
      co_return std::unexpected(std::move(status.error()));
    }
    if (*status < 200 || *status > 299) {
      failed_ = true;
      co_return std::unexpected(
          base::IoError::other(fmt::format("{}{}", status_prefix_, status_text(*status))));
    }
    streaming_ = true;
  }
  // Loops so that an empty chunk is not returned as 0, which the caller would take for the end.
  while (chunk_at_ == chunk_.size()) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return 0;
    chunk_ = std::move(**chunk);
    chunk_at_ = 0;
  }
  // A chunk larger than buf is served in parts: 10 bytes read through a 4-byte buffer give 4, 4
  // and 2, and the next call fetches a new chunk.
  const std::size_t n = std::min(buf.size(), chunk_.size() - chunk_at_);
  std::memcpy(buf.data(), chunk_.data() + chunk_at_, n);
  chunk_at_ += n;
  co_return n;
}

// Tells only whether the connection still takes requests; stream credit is not checked, so
// send_request may still wait.
base::IoResult<void> H3Sender::ready() const {
  return session_->locked([](H3Core& core) { return core.ready_locked(); });
}

std::shared_ptr<std::atomic<bool>> H3Sender::closed() const {
  return session_->core().closed_flag;
}

asio::awaitable<base::IoResult<H3Request>> H3Sender::send_request(
    std::string_view method, const XhttpUri& uri, const HeaderMap& headers, bool body,
    std::string_view status_prefix) const {
  // The fields point into the caller's strings. The method, uri and headers must therefore stay
  // alive until this coroutine finishes, as it may submit again after a wait.
  auto field = [](std::string_view name, std::string_view value) {
    return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP3_NV_FLAG_NONE};
  };
  std::vector<nghttp3_nv> nva;
  nva.push_back(field(":method", method));
  nva.push_back(field(":scheme", "https"));
  nva.push_back(field(":authority", uri.authority));
  nva.push_back(field(":path", uri.path));
  for (const auto& [name, value] : headers.fields())
    nva.push_back(field(name, value));
  for (;;) {
    auto submitted = session_->locked([&](H3Core& core) { return core.submit_locked(nva, body); });
    if (!submitted) {
      // Passes the wake on, so that other openers waiting for credit also try again and see the
      // failure.
      session_->core().stream_credit.notify_one();
      co_return std::unexpected(xhttp_h3_error("send_request failed", submitted.error().display()));
    }
    if (*submitted) {
      // Another opener may be waiting for the credit left over.
      session_->core().stream_credit.notify_one();
      auto claim = std::make_shared<H3StreamClaim>(session_, *submitted);
      co_return H3Request{H3UploadWriter(session_, *submitted, claim),
                          H3DownloadReader(session_, *submitted, claim, status_prefix)};
    }
    co_await session_->core().stream_credit.notified();
  }
}

base::IoResult<H3Sender> start_h3_client(std::unique_ptr<QuicCarrier> carrier) {
  auto core = std::make_shared<H3Core>();
  base::IoResult<void> started;
  carrier->with_session([&](QuicTlsSession& session) {
    started = core->start(session);
    // The core is attached only after a successful start, within the same locked call, so no
    // stream event can reach it half set up.
    if (started) session.set_stream_application(core);
  });
  if (!started)
    return std::unexpected(base::IoError::other(
        fmt::format("xhttp h3 handshake failed: {}", started.error().display())));
  return H3Sender(std::make_shared<H3Session>(std::move(carrier), std::move(core)));
}

}  // namespace tarnix::core::xhttp
