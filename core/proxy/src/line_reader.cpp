/*
 * Keeps the unread bytes between start_ and end_ of one buffer, which read_line and skip both
 * consume before they ask the stream for more.
 */
#include "line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace tarnix::core::proxy {

boost::asio::awaitable<base::IoResult<base::ByteSpan>> LineReader::read_line() {
  std::size_t scanned = start_;
  for (;;) {
    const auto* data = buf_.data();
    const void* lf = std::memchr(data + scanned, '\n', end_ - scanned);
    if (lf) {
      const std::size_t line_end = static_cast<const std::uint8_t*>(lf) - data + 1;
      const base::ByteSpan line(data + start_, line_end - start_);
      start_ = line_end;
      co_return line;
    }
    // The bytes so far hold no LF, so the next search starts after them. Moving the partial line
    // to the front shifts the mark too: start_ 100 and end_ 130 become 0 and 30, and the search
    // resumes at 30.
    scanned = end_;
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      scanned -= start_;
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineLength)
        co_return std::unexpected(
            base::IoError::custom(base::IoKind::InvalidData, "response line too long"));
      // From 8192 the buffer doubles to 16384, 32768 and 65536; full at that size without an LF,
      // it fails above.
      buf_.resize(std::min(buf_.size() * 2, kMaxLineLength));
    }
    const base::MutableByteSpan space(buf_.data() + end_, buf_.size() - end_);
    auto got = co_await stream_.read_some(space);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      const base::ByteSpan rest(buf_.data() + start_, end_ - start_);
      start_ = end_;
      co_return rest;
    }
    end_ += *got;
  }
}

boost::asio::awaitable<base::IoResult<void>> LineReader::skip(std::uint64_t count) {
  const std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - start_));
  start_ += buffered;
  count -= buffered;
  if (start_ == end_) start_ = end_ = 0;
  // Buffered bytes are used up by now, so the buffer serves as scratch space. Reads are capped at
  // `count`, leaving what follows in the stream.
  while (count > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf_.size()));
    const base::MutableByteSpan space(buf_.data(), want);
    auto got = co_await stream_.read_some(space);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    count -= *got;
  }
  co_return base::IoResult<void>{};
}

}  // namespace tarnix::core::proxy
