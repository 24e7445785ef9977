// An inner stream for the AnyTLS unit tests, where the bytes written are
// partly random (padding) and cannot be scripted: every write call is
// recorded as it came, and reads play canned chunks, one chunk (or as much of
// it as the buffer holds) per read, then the end of the stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::anytls::testing {

struct Recorded {
  std::vector<base::Bytes> writes;  // one element per write call
  std::deque<base::Bytes> reads;    // still to be read
  std::size_t max_per_write = std::numeric_limits<std::size_t>::max();
  // Write call number `fail_at` (0-based) fails with `failure`.
  std::size_t fail_at = std::numeric_limits<std::size_t>::max();
  std::optional<base::IoError> failure;  // none: the failing write takes 0 bytes
  std::size_t write_calls = 0;

  // All bytes written, in order.
  base::Bytes written() const {
    base::Bytes all;
    for (const auto& w : writes)
      all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

class RecordingStream final : public base::ByteStream {
 public:
  explicit RecordingStream(std::shared_ptr<Recorded> state) : state_(std::move(state)) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(
      base::MutableByteSpan buf) override {
    if (state_->reads.empty()) co_return std::size_t{0};
    const auto& chunk = state_->reads.front();
    const std::size_t n = std::min(buf.size(), chunk.size() - read_at_);
    std::memcpy(buf.data(), chunk.data() + read_at_, n);
    read_at_ += n;
    if (read_at_ == chunk.size()) {
      state_->reads.pop_front();
      read_at_ = 0;
    }
    co_return n;
  }
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    if (state_->write_calls++ == state_->fail_at) {
      if (state_->failure) co_return std::unexpected(*state_->failure);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min(data.size(), state_->max_per_write);
    state_->writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  boost::asio::awaitable<base::IoResult<void>> shutdown() override {
    co_return base::IoResult<void>{};
  }

 private:
  std::shared_ptr<Recorded> state_;
  std::size_t read_at_ = 0;  // into the front chunk
};

}  // namespace tarnix::core::anytls::testing
