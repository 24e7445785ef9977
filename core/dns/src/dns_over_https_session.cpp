/*
 * Runs HTTP/2 requests, one at a time, by moving bytes between a TLS stream and a libnghttp2
 * session that does no I/O of its own. A request queues its frames in the session, then alternates
 * between writing out what the session has queued and feeding it what the server sent. While bytes
 * are fed in, the library calls back into the connection, and the callbacks record status, body
 * and stream end in the current exchange. The coroutine looks at that record between library calls
 * and turns it into a response or a failure.
 */
#include "dns_over_https_session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/byte_stream.hpp"

namespace tarnix::core::dns::detail {

namespace asio = boost::asio;

namespace {

// Stream ids are odd and below 2^31; a connection this far along is closed
// rather than run to the end of its ids.
constexpr std::int32_t kLastStreamId = 1 << 30;
constexpr std::size_t kReadChunk = 16384;

// Not retryable: the error was raised by libnghttp2, not by the stream below it.
Http2Failure session_failure(std::string_view what, int code) {
  return {fmt::format("{}: {}", what, nghttp2_strerror(code)), false};
}

Http2Failure transport_failure(const base::IoError& error) {
  return {error.display(), true};
}

}  // namespace

struct Http2Connection::Exchange {
  // Stays -1, which no real stream has, until the request is submitted.
  std::int32_t stream_id = -1;
  base::Bytes request_body;
  std::size_t request_sent = 0;
  // 0 means that no status has arrived, which request() reports as a failure.
  unsigned status = 0;
  base::Bytes body;
  bool body_too_large = false;
  bool closed = false;
  std::uint32_t error_code = NGHTTP2_NO_ERROR;
};

// libnghttp2's callbacks; user_data is the connection.
class Http2Connection::Callbacks {
 public:
  static void install(nghttp2_session_callbacks* callbacks) {
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  }

  // Called by the library from within send_pending() whenever it has room for body bytes. With a
  // body of 20000 bytes and a length of 16384, the first call copies 16384 and the second the
  // remaining 3616 and sets EOF, which ends the client's side of the stream. An empty body sets
  // EOF at once.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Exchange* exchange = of(user_data).exchange_.get();
    if (exchange == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::size_t left = exchange->request_body.size() - exchange->request_sent;
    const std::size_t n = std::min(left, length);
    if (n > 0) std::memcpy(buf, exchange->request_body.data() + exchange->request_sent, n);
    exchange->request_sent += n;
    if (exchange->request_sent == exchange->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

 private:
  static Http2Connection& of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  // The exchange that a frame of `stream_id` belongs to, if any.
  static Exchange* current(void* user_data, std::int32_t stream_id) {
    Exchange* exchange = of(user_data).exchange_.get();
    return exchange != nullptr && exchange->stream_id == stream_id ? exchange : nullptr;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    Exchange* exchange = current(user_data, frame->hd.stream_id);
    // A PUSH_PROMISE also delivers header fields under this stream's id, so the frame type is
    // checked as well as the id.
    if (exchange == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    const std::string_view field(reinterpret_cast<const char*>(name), name_length);
    if (field != ":status") return 0;
    // libnghttp2 has checked the field: three digits. An interim (1xx)
    // response is followed by the final one, which overwrites it.
    const char* text = reinterpret_cast<const char*>(value);
    unsigned status = 0;
    std::from_chars(text, text + value_length, status);
    exchange->status = status;
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    Exchange* exchange = current(user_data, stream_id);
    if (exchange == nullptr) return 0;
    // The chunk is dropped, not stored: 65000 bytes held plus 600 more would pass 65535. Returning
    // 0 lets the stream run to its end, so one oversized answer does not break the session; the
    // flag makes request() fail afterwards.
    if (exchange->body.size() + length > kMaxBody) {
      exchange->body_too_large = true;
      return 0;
    }
    exchange->body.insert(exchange->body.end(), data, data + length);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    Exchange* exchange = current(user_data, stream_id);
    if (exchange == nullptr) return 0;
    exchange->closed = true;
    exchange->error_code = error_code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // A request under way may still finish; only reusable() looks at this flag.
    if (frame->hd.type == NGHTTP2_GOAWAY) of(user_data).goaway_ = true;
    return 0;
  }
};

Http2Connection::Http2Connection(std::unique_ptr<tls::TlsClientStream> stream)
    : stream_(std::move(stream)) {}

Http2Connection::~Http2Connection() {
  // Null when open() gave up before the session was made.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::unique_ptr<Http2Connection> Http2Connection::open(
    std::unique_ptr<tls::TlsClientStream> stream) {
  std::unique_ptr<Http2Connection> connection(new Http2Connection(std::move(stream)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  Callbacks::install(callbacks);
  // The session keeps this raw pointer as user_data, so the connection must stay at its heap
  // address for as long as the session lives.
  const int made = nghttp2_session_client_new(&connection->session_, callbacks, connection.get());
  // The session holds its own copy of the callbacks, so the table can go whether or not the
  // session was made.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return nullptr;
  // The client's SETTINGS follow the preface; a resolver takes no pushes.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  // This only queues the frame; it is written by the first request's send_pending().
  if (nghttp2_submit_settings(connection->session_, NGHTTP2_FLAG_NONE, settings, 1) != 0)
    return nullptr;
  return connection;
}

bool Http2Connection::reusable() const {
  return !goaway_ && nghttp2_session_want_read(session_) != 0 &&
         nghttp2_session_get_next_stream_id(session_) < static_cast<std::uint32_t>(kLastStreamId);
}

asio::awaitable<std::expected<void, Http2Failure>> Http2Connection::send_pending() {
  base::Bytes out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0)
      co_return std::unexpected(session_failure("http/2 send failed", static_cast<int>(n)));
    if (n == 0) break;
    // The library's buffer is valid only until the next mem_send call, so the bytes are gathered
    // here before anything is awaited.
    out.insert(out.end(), data, data + n);
  }
  if (out.empty()) co_return std::expected<void, Http2Failure>{};
  if (auto written = co_await base::write_all(*stream_, out); !written)
    co_return std::unexpected(transport_failure(written.error()));
  if (auto flushed = co_await stream_->flush(); !flushed)
    co_return std::unexpected(transport_failure(flushed.error()));
  co_return std::expected<void, Http2Failure>{};
}

asio::awaitable<std::expected<Http2Response, Http2Failure>> Http2Connection::request(
    std::vector<std::pair<std::string, std::string>> headers, base::Bytes body) {
  // A fresh record for each request. A second request started before this one ends would replace
  // it, so callers must not overlap them.
  exchange_ = std::make_unique<Exchange>();
  exchange_->request_body = std::move(body);
  std::vector<nghttp2_nv> fields;
  fields.reserve(headers.size());
  for (auto& [name, value] : headers) {
    // These point into `headers`, which lives in the coroutine frame; the library copies names and
    // values on submit.
    fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                      reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  // Submitting only queues the request, so the stream id is recorded before any callback can need
  // it.
  const std::int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (stream_id < 0) co_return std::unexpected(session_failure("http/2 request failed", stream_id));
  exchange_->stream_id = stream_id;

  std::array<std::uint8_t, kReadChunk> buf;
  for (;;) {
    // Sending comes first in every round: it carries the request at the start, and later the
    // SETTINGS acknowledgements and window updates that reading brought about. It also precedes
    // the check of `closed`, so the last of these go out before the connection is kept.
    auto sent = co_await send_pending();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (exchange_->closed) break;
    if (nghttp2_session_want_read(session_) == 0)
      co_return std::unexpected(Http2Failure{"the server ended the http/2 session", true});
    auto got = co_await stream_->read_some(buf);
    if (!got) co_return std::unexpected(transport_failure(got.error()));
    if (*got == 0)
      co_return std::unexpected(Http2Failure{"the server closed the connection", true});
    const ssize_t taken = nghttp2_session_mem_recv(session_, buf.data(), *got);
    if (taken < 0)
      co_return std::unexpected(session_failure("http/2 receive failed", static_cast<int>(taken)));
  }

  // Leaves exchange_ null, so callbacks for late frames find no exchange to write into.
  const std::unique_ptr<Exchange> done = std::move(exchange_);
  // Checked before body and status, since a reset stream may already have delivered part of a
  // response.
  if (done->error_code != NGHTTP2_NO_ERROR) {
    co_return std::unexpected(
        Http2Failure{fmt::format("stream reset: {}", nghttp2_http2_strerror(done->error_code)),
                     done->error_code == NGHTTP2_REFUSED_STREAM});
  }
  if (done->body_too_large)
    co_return std::unexpected(
        Http2Failure{fmt::format("response body larger than {} bytes", kMaxBody), false});
  if (done->status == 0) co_return std::unexpected(Http2Failure{"response without status", false});
  co_return Http2Response{done->status, std::move(done->body)};
}

}  // namespace tarnix::core::dns::detail
