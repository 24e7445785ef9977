// One HTTP/2 client connection (RFC 9113, through libnghttp2) over a TLS
// stream, carrying one request at a time: the DNS-over-HTTPS transport's
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "dns_over_tls_pool.hpp"
#include "tls/async/client_stream.hpp"

struct nghttp2_session;

namespace tarnix::core::dns::detail {

struct Http2Response {
  unsigned status = 0;
  base::Bytes body;
};

// Why an exchange failed, and whether the same request may well succeed on
// another connection: this one broke or ended below HTTP/2, or the server
// refused the stream without processing it (as after GOAWAY).
struct Http2Failure {
  std::string text;
  bool retryable = false;
};

class Http2Connection final : public IdleConnection {
 public:
  // The largest response body taken: a DNS message is never longer.
  static constexpr std::size_t kMaxBody = 65535;

  // Null when libnghttp2 cannot make a session (out of memory).
  static std::unique_ptr<Http2Connection> open(std::unique_ptr<tls::TlsClientStream> stream);
  ~Http2Connection() override;
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Sends a request with `headers` (pseudo-headers first) and `body`, and
  // waits for the whole response.
  boost::asio::awaitable<std::expected<Http2Response, Http2Failure>> request(
      std::vector<std::pair<std::string, std::string>> headers, base::Bytes body);

  // Whether another request may follow: the server has not said GOAWAY and
  // the session is still open.
  bool reusable() const;

 private:
  struct Exchange;
  class Callbacks;
  friend class Callbacks;

  explicit Http2Connection(std::unique_ptr<tls::TlsClientStream> stream);
  // Writes out what the session has queued.
  boost::asio::awaitable<std::expected<void, Http2Failure>> send_pending();

  std::unique_ptr<tls::TlsClientStream> stream_;
  nghttp2_session* session_ = nullptr;
  // The request under way.
  std::unique_ptr<Exchange> exchange_;
  bool goaway_ = false;
};

}  // namespace tarnix::core::dns::detail
