// A buffered reader over a byte stream for line-based answers: hands out
// lines ending at LF, and skips body bytes, from one buffer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::proxy {

class LineReader {
 public:
  static constexpr std::size_t kMaxLineLength = 64 * 1024;

  explicit LineReader(base::ByteStream& stream, std::size_t capacity = 8192)
      : stream_(stream), buf_(capacity) {}

  // The next line with its LF, or the bytes left before the end of the
  // stream (without one). Empty only at the end of the stream. Valid until
  // the next call. A line longer than the buffer grows it, up to
  // kMaxLineLength; a longer one fails with InvalidData "response line too
  // long", so that a server cannot make the reader hold unbounded memory.
  boost::asio::awaitable<base::IoResult<base::ByteSpan>> read_line();

  // Drops the next `count` bytes, or fewer when the stream ends first.
  boost::asio::awaitable<base::IoResult<void>> skip(std::uint64_t count);

 private:
  base::ByteStream& stream_;
  base::Bytes buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the bytes read
};

}  // namespace tarnix::core::proxy
