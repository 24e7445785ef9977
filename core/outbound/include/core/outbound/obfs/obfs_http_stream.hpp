// A byte stream that makes a connection open like an HTTP/1.1 WebSocket
// upgrade: the first write goes out inside the request of obfs_http.hpp, the
// server's first bytes up to its first blank line are dropped, and after that
// bytes pass through unchanged both ways. The two directions are independent:
// the response may be read before the request has gone out.
//
// Random values (one set per connection): the User-Agent's minor version is a
// 32-bit value modulo 51 (0 to 50), its patch the low bit of a second one (0
// or 1), both drawn when the stream is made; the 16 key bytes are drawn at the
// first write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "core/outbound/obfs/obfs_http.hpp"

namespace tarnix::core {

// Fills its argument with random bytes.
using RandomFill = std::function<void(base::MutableByteSpan)>;

// The thread's cryptographically secure generator.
void secure_random_fill(base::MutableByteSpan out);

class ObfsHttpStream final : public base::ByteStream {
 public:
  // Sends nothing yet. random is asked for 4 bytes (the minor version, as a
  // little-endian value), 4 more (the patch) here, and 16 (the key) at the
  // first write.
  ObfsHttpStream(std::unique_ptr<base::ByteStream> relay, std::string_view host,
                 std::string_view url, RandomFill random);
  ObfsHttpStream(ObfsHttpStream&&) noexcept = default;
  ObfsHttpStream& operator=(ObfsHttpStream&&) noexcept = default;

  // Reads the response head first (the same call goes on into the bytes after
  // it, so a head that ends a segment never yields an empty read); then the
  // bytes left over from the head's reads, then the relay directly. Fails with
  // "obfs response too large" (1024 bytes without a blank line), "obfs
  // response too short" (the server ended inside the head) or the relay's
  // own error.
  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  // The first call sends the whole request around data, however many relay
  // writes that takes, and reports data's size; a relay that takes nothing
  // fails it with "write zero". A call interrupted by cancellation is taken
  // up by the next, which completes the same request and reports the first
  // data's size. Later calls pass data through. An empty data sends the
  // request with Content-Length 0 the first time and touches nothing later.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

 private:
  std::unique_ptr<base::ByteStream> relay_;
  RandomFill random_;
  ObfsHttpWriter writer_;
  ObfsHttpResponse response_;
};

// An ObfsHttpStream on relay with the record's host and url and the secure
// generator.
ObfsHttpStream make_obfs_stream(std::unique_ptr<base::ByteStream> relay, std::string_view host,
                                std::string_view url);

}  // namespace tarnix::core
