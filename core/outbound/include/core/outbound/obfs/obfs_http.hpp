// The simple HTTP obfuscation without I/O: the request that carries the first
// write of a connection, and the reader that drops the server's response head.
//
// The request (one per connection; \r\n is CR LF):
//
//   GET <url> HTTP/1.1\r\n
//   Host: <host>\r\n
//   User-Agent: curl/7.<minor>.<patch>\r\n
//   Upgrade: websocket\r\n
//   Connection: Upgrade\r\n
//   Sec-Websocket-Key: <16 bytes, URL-safe base64 with "=" padding>\r\n
//   Content-Length: <length of the first write>\r\n
//   \r\n
//   <the first write's bytes>
//
// Everything up to "Sec-Websocket-Key: " is fixed when the connection is made;
// the key, the length and the body are added at the first write. url and host
// go out unchanged, so the server sees exactly the configured texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core {

// The Sec-Websocket-Key before encoding.
using ObfsHttpKey = std::array<std::uint8_t, 16>;

// Parts of the request head that stay fixed for a connection.
class ObfsHttpRequest {
 public:
  // The User-Agent is curl/7.<ua_minor>.<ua_patch>.
  ObfsHttpRequest(std::string_view host, std::string_view url, std::uint32_t ua_minor,
                  std::uint32_t ua_patch);

  // The head from "GET " up to and including "Sec-Websocket-Key: ".
  const std::string& prefix() const { return prefix_; }

  // The whole request: the prefix, the key, the Content-Length of payload, the
  // blank line and payload.
  base::Bytes build(const ObfsHttpKey& key, base::ByteSpan payload) const;

 private:
  std::string prefix_;
};

// 16 bytes in the URL-safe base64 alphabet with "=" padding: 24 characters.
std::string obfs_http_key_text(const ObfsHttpKey& key);

// The sending side: the request goes out before any write passes through.
//
//   RequestPending --start--> RequestSending --sent (all)--> WriteThrough
class ObfsHttpWriter {
 public:
  explicit ObfsHttpWriter(ObfsHttpRequest request) : request_(std::move(request)) {}

  // No request has been started yet.
  bool pending() const { return !buffer_ && !through_; }
  // The request is out; writes pass through unchanged.
  bool through() const { return through_; }

  // Builds the request around the first write's bytes (while pending only).
  void start(const ObfsHttpKey& key, base::ByteSpan payload);
  // The request bytes the relay has not taken yet (while sending).
  base::ByteSpan unsent() const;
  // The relay took n bytes of unsent(). When that was the last of them the
  // request is out, and the result is the first write's length to report.
  std::optional<std::size_t> sent(std::size_t n);

 private:
  ObfsHttpRequest request_;
  std::optional<base::Bytes> buffer_;
  std::size_t position_ = 0;
  std::size_t payload_length_ = 0;
  bool through_ = false;
};

// The receiving side: drops everything up to and including the first blank
// line ("\r\n\r\n") of the server's first bytes. The status line and header
// fields are not examined.
//
//   AwaitHeader --blank line--> Leftover (bytes after it) --handed out--> ReadThrough
//                           \-> ReadThrough (nothing after it)
class ObfsHttpResponse {
 public:
  // The most the head (with any bytes after it in the same reads) may take.
  static constexpr std::size_t kCapacity = 1024;

  ObfsHttpResponse() : buffer_(kCapacity) {}

  bool awaiting_header() const { return state_ == State::AwaitHeader; }
  bool has_leftover() const { return state_ == State::Leftover; }
  bool through() const { return state_ == State::ReadThrough; }

  // While awaiting the head: where the next relay read goes, or "obfs
  // response too large" once kCapacity bytes came without a blank line.
  base::IoResult<base::MutableByteSpan> room();
  // The relay read n bytes into room(); 0 (the server ended) fails with "obfs
  // response too short".
  base::IoResult<void> received(std::size_t n);
  // While holding leftover bytes: copies as many as fit into out (not empty)
  // and says how many.
  std::size_t take(base::MutableByteSpan out);

 private:
  enum class State { AwaitHeader, Leftover, ReadThrough };

  void release();

  State state_ = State::AwaitHeader;
  base::Bytes buffer_;        // kCapacity bytes while awaiting or holding leftovers
  std::size_t filled_ = 0;    // bytes received into buffer_
  std::size_t position_ = 0;  // next leftover byte
};

base::IoError obfs_response_too_large();
base::IoError obfs_response_too_short();

}  // namespace tarnix::core
