// HTTP/3 client connections of the XHTTP transport, on libnghttp3 over a
// QUIC connection whose streams it takes over.
//
// The HTTP/3 state lives with the QUIC session and is touched only under the
// QUIC connection's lock: from the connection's own task (packets in,
// packets out) and from the request halves, which queue body data, take
// response chunks and give their flow-control credit back through
// `QuicCarrier::with_session`. Waiters are woken when their stream changes.
//
// Copies of H3Sender, and every request half, keep the connection open; when
// the last of them goes, the connection closes with H3_NO_ERROR at once,
// also under streams that are still open.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "core/relay/xhttp/header_map.hpp"
#include "core/relay/xhttp/request_shaping.hpp"
#include "tls/quic/quic_tls_session.hpp"

namespace tarnix::core::xhttp {

// The QUIC connection under an HTTP/3 connection.
class QuicCarrier {
 public:
  virtual ~QuicCarrier() = default;
  // Runs `step` on the QUIC session under the connection's lock, then lets
  // the connection send what the step queued.
  virtual void with_session(const std::function<void(tls::quic::QuicTlsSession&)>& step) = 0;
};

// "xhttp h3 {context}: {why}", the form of every HTTP/3 error of the
// transport (kind Other).
base::IoError xhttp_h3_error(std::string_view context, std::string_view why);

class H3Session;
struct H3StreamState;
class H3StreamClaim;

// The request body of a stream: each write is copied once and goes out as
// one DATA frame; it completes when the stream has taken all of it, and
// reports exactly the length offered (so no caller is ever told more than it
// wrote). Only one write is in flight per writer.
//
// Errors (kind Other): "xhttp h3 send_data failed: {}" when the stream can
// take no data (stopped or reset by the server, connection ended), after
// which the writer is released; "xhttp h3 writer in an unexpected state" for
// a write after the end or after a failure.
class H3UploadWriter {
 public:
  H3UploadWriter(std::shared_ptr<H3Session> session, std::shared_ptr<H3StreamState> state,
                 std::shared_ptr<H3StreamClaim> claim);

  // An empty write is answered 0 in every state.
  boost::asio::awaitable<base::IoResult<std::size_t>> write(base::ByteSpan data);
  // Ends the body after what was written (FIN); success at once when the
  // writer is already released.
  base::IoResult<void> shutdown();

 private:
  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3StreamState> state_;
  std::shared_ptr<H3StreamClaim> claim_;
  bool released_ = false;
};

// The response of a stream: the first read waits for the head and checks
// its status (200..299, else "{status_prefix}{code} {reason}"); then the body
// is handed out chunk by chunk, and an empty read marks its end (the end of
// the stream, or trailers). Credit is given back as chunks are taken.
class H3DownloadReader {
 public:
  H3DownloadReader(std::shared_ptr<H3Session> session, std::shared_ptr<H3StreamState> state,
                   std::shared_ptr<H3StreamClaim> claim, std::string_view status_prefix);

  boost::asio::awaitable<base::IoResult<std::size_t>> read(base::MutableByteSpan buf);
  // The response status once the head is in: "xhttp h3 response failed: {}"
  // when the stream or the connection ends first.
  boost::asio::awaitable<base::IoResult<unsigned>> response_status();
  // The next body chunk; nothing at the end of the body.
  boost::asio::awaitable<base::IoResult<std::optional<base::Bytes>>> next_chunk();

 private:
  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3StreamState> state_;
  std::shared_ptr<H3StreamClaim> claim_;
  std::string_view status_prefix_;
  bool streaming_ = false;
  bool failed_ = false;
  base::Bytes chunk_;
  std::size_t chunk_at_ = 0;
};

struct H3Request {
  H3UploadWriter send;
  H3DownloadReader receive;
};

// Starts requests on one connection; copies are cheap and send on the same
// connection.
class H3Sender {
 public:
  explicit H3Sender(std::shared_ptr<H3Session> session) : session_(std::move(session)) {}

  // Whether the connection can still take a request: "connection closed: …"
  // or "connection going away" when it cannot.
  base::IoResult<void> ready() const;
  // Opens a request stream (waiting for stream credit when the server has
  // granted none) and queues its HEADERS: the method, scheme https, the URI's
  // authority and path, then `headers` in order. Without `body` the stream
  // ends with the headers. Fails with "xhttp h3 send_request failed: {}".
  // `status_prefix` opens the error text of a refused status on the reader.
  boost::asio::awaitable<base::IoResult<H3Request>> send_request(
      std::string_view method, const XhttpUri& uri, const HeaderMap& headers, bool body,
      std::string_view status_prefix) const;
  // Set once the connection has ended; never cleared.
  std::shared_ptr<std::atomic<bool>> closed() const;

 private:
  std::shared_ptr<H3Session> session_;
};

// The HTTP/3 client handshake on a QUIC connection whose handshake is
// complete: the control and QPACK streams are opened and SETTINGS queued;
// nothing from the server is awaited. Fails (kind Other) with "xhttp h3
// handshake failed: {}".
base::IoResult<H3Sender> start_h3_client(std::unique_ptr<QuicCarrier> carrier);

}  // namespace tarnix::core::xhttp
