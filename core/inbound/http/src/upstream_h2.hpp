// HTTP/2 towards origins that chose "h2" in the TLS handshake, on libnghttp2.
//
// One connection is a session shared by three parties: its driver task
// (reads frames into the session and writes what the session has to send,
// plus keep-alive pings), the sender (starts a stream per request) and the
// responses whose bodies are still arriving. The session is guarded by a
// plain mutex that is never held across a wait; the driver alone touches
// the byte stream.
//
// Settings announced to the server: push off, stream window 2097152 bytes,
// connection window 5242880 bytes, frames of at most 16384 bytes, header
// lists of at most 16384 bytes. Windows are given back only as the client
// reads a body, so a slow client slows its stream down instead of filling
// memory. While requests are open a ping goes out every 15 s; one left
// unanswered for 20 s fails the connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inbound/http/request_target.hpp"
#include "core/proxy/inbound_context.hpp"
#include "upstream_client.hpp"

namespace tarnix::core::inbound::http {

inline constexpr std::uint32_t kH2StreamWindow = 2097152;
inline constexpr std::int32_t kH2ConnectionWindow = 5242880;
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2HeaderListLimit = 16384;
inline constexpr std::chrono::seconds kH2PingInterval{15};
inline constexpr std::chrono::seconds kH2PingTimeout{20};

// The text of every send refused by a connection that cannot take it.
inline constexpr std::string_view kConnectionNotReady = "connection was not ready";

class Http2Session;

class Http2Sender {
 public:
  explicit Http2Sender(std::shared_ptr<Http2Session> session);
  // The last sender gone: the connection closes once its open streams end.
  ~Http2Sender();
  Http2Sender(const Http2Sender&) = delete;
  Http2Sender& operator=(const Http2Sender&) = delete;

  // The driver has ended, or the server sent GOAWAY: no new stream fits.
  bool closed() const;

  // Opens a stream for the request (pseudo-headers from the method and the
  // absolute URI, connection-specific fields left out, names in lower case),
  // sends its body, and waits for the final response head. Errors: "connection
  // was not ready" when closed, the stream's reset or the connection's end.
  boost::asio::awaitable<base::IoResult<std::unique_ptr<UpstreamResponse>>> send(
      const bhttp::request_header<>& request, const RequestUri& uri, RequestBody body);

 private:
  std::shared_ptr<Http2Session> session_;
};

// The header block of a request on HTTP/2: :method, :scheme (the URI's,
// "https" without one), :authority (the URI's without user information,
// else the "Host" field), :path ("/" when empty), then the fields in their
// order with names in lower case, less the connection-specific ones
// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade,
// Host, and TE other than "trailers").
std::vector<std::pair<std::string, std::string>> http2_request_fields(
    const bhttp::request_header<>& request, const RequestUri& uri);

// The HTTP/2 client handshake over `stream`: the preface and settings are
// queued and the driver task is started (in the context's task group, on
// `ex`). Fails only when the session cannot be made.
base::IoResult<std::shared_ptr<Http2Sender>> start_http2_connection(
    std::unique_ptr<base::ByteStream> stream, const proxy::InboundContext& context,
    boost::asio::any_io_executor ex);

}  // namespace tarnix::core::inbound::http
