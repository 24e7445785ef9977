// HTTP/2 client connections of the XHTTP transport, on libnghttp2 over a
// secured byte stream (TLS or REALITY).
//
// One connection is shared by its driver task (reads frames into the session,
// writes what the session has to send), the request handles (each copy can
// start a stream) and the streams whose bodies still move. The nghttp2 session
// sits behind a plain mutex that is never held across a wait; the driver
// alone touches the byte stream. The connection closes once no handle and no
// open stream remains, or when the server or the stream ends it.
//
// Flow control: a body write takes at most what the server's windows and a
// send buffer of 409,600 bytes per stream leave; receive capacity is given
// back as each DATA chunk is taken from a stream, or at once for a response
// that is thrown away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "core/relay/xhttp/header_map.hpp"
#include "core/relay/xhttp/request_shaping.hpp"

namespace tarnix::core::xhttp {

// Unsent body bytes a stream holds at most.
inline constexpr std::size_t kH2StreamSendBuffer = 409'600;

// The receive windows the client grants: per stream (the initial window
// setting) and for the connection. 65,535 is the protocol's own default,
// which no SETTINGS and no WINDOW_UPDATE at the start leave as it is.
struct H2Windows {
  std::uint32_t stream = 65'535;
  std::uint32_t connection = 65'535;
};

class H2Session;
struct H2StreamState;
class H2StreamClaim;

// One request stream: its body going up and its response coming down.
// Copies share the stream; when the last copy goes, a stream that has not
// finished is reset (CANCEL).
class H2Stream {
 public:
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state);

  // Accepts a prefix of `data` within the send capacity and reports its
  // length, waiting while there is none. An empty buffer is answered 0 at
  // once. Errors (kind Other): "xhttp h2 send_data failed: {}" when the
  // stream can take no data, "xhttp h2 stream closed before capacity was
  // granted" when it closes during the wait.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_body(base::ByteSpan data);
  // Queues the whole of `data` and the end of the body at once (a body of a
  // known, bounded size).
  base::IoResult<void> send_body(base::Bytes data);
  // Ends the body after what is queued (END_STREAM); nothing is sent on a
  // stream that has already closed.
  void finish_body();

  // Waits for the final response head and gives its status. Fails with the
  // client's text of the stream's or the connection's end.
  boost::asio::awaitable<base::IoResult<unsigned>> response_status();
  // The next body chunk, its capacity given back; nothing at the end of the
  // body or after a reset with NO_ERROR; the client's text on any other end.
  boost::asio::awaitable<base::IoResult<std::optional<base::Bytes>>> next_chunk();
  // From now on the response body is thrown away as it arrives.
  void discard_response();

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2StreamState> state_;
  std::shared_ptr<H2StreamClaim> claim_;
};

// Sends PINGs on a connection without keeping it open: the connection still
// closes once no request handle and no stream remain.
class H2PingHandle {
 public:
  explicit H2PingHandle(std::shared_ptr<H2Session> session) : session_(std::move(session)) {}
  // Sends a PING and waits for its acknowledgement up to `limit`; fails when
  // the connection has ended or the limit passed.
  boost::asio::awaitable<base::IoResult<void>> ping(base::Clock& clock,
                                                    base::Clock::duration limit) const;
  // Completes when the connection has ended.
  boost::asio::awaitable<void> ended() const;

 private:
  std::shared_ptr<H2Session> session_;
};

// Starts requests on one connection; copies are cheap and send on the same
// connection.
class H2RequestHandle {
 public:
  explicit H2RequestHandle(std::shared_ptr<H2Session> session);

  // Whether the connection can still take a request: the client's text
  // ("connection closed", "connection going away") when it cannot.
  base::IoResult<void> ready() const;
  // Sends the request's HEADERS (scheme https, the URI's authority and path,
  // then `headers` in order), with END_STREAM when `end_stream`. Fails with
  // the client's text when the connection takes no more requests.
  base::IoResult<H2Stream> send_request(std::string_view method, const XhttpUri& uri,
                                        const HeaderMap& headers, bool end_stream) const;
  H2PingHandle ping_handle() const;

 private:
  std::shared_ptr<class H2Sender> sender_;
};

// The client handshake: the connection preface and the client's SETTINGS are
// queued for the driver, which is started on `ex`; nothing from the server
// is awaited. Fails with kind Other, "xhttp h2 handshake failed: {}", when
// the session cannot be made.
base::IoResult<H2RequestHandle> connect_xhttp_h2(std::unique_ptr<base::ByteStream> secured,
                                                 const boost::asio::any_io_executor& ex,
                                                 H2Windows windows = {});

}  // namespace tarnix::core::xhttp
