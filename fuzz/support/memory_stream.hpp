// An in-memory client for targets that drive a reader over a ByteStream:
// reads hand out the given bytes in the chosen sizes and then the end of the
// stream; writes are taken whole and kept (up to a cap) for checks. Each
// operation completes at once, so a dialogue runs to its end inside one
// io_context::run().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/byte_stream.hpp"
#include "support/fuzz_input.hpp"

namespace tarnix::fuzz {

class MemoryStream final : public base::ByteStream {
 public:
  // Bytes written beyond this are counted, not kept.
  static constexpr std::size_t kKeepWritten = 1 << 20;

  MemoryStream(std::span<const std::uint8_t> input, ReadSizes sizes)
      : input_(input), sizes_(sizes) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(
      base::MutableByteSpan buf) override {
    if (buf.empty()) std::abort();  // the interface promises a buffer
    const std::size_t left = input_.size() - pos_;
    const std::size_t n = std::min(sizes_.next(left), buf.size());
    if (n != 0) std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    if (data.empty()) std::abort();
    written_total_ += data.size();
    if (written_.size() < kKeepWritten) written_.insert(written_.end(), data.begin(), data.end());
    co_return data.size();
  }

  boost::asio::awaitable<base::IoResult<void>> shutdown() override {
    shut_down_ = true;
    co_return base::IoResult<void>{};
  }

  const base::Bytes& written() const { return written_; }
  std::size_t read_total() const { return pos_; }

 private:
  std::span<const std::uint8_t> input_;
  ReadSizes sizes_;
  std::size_t pos_ = 0;
  base::Bytes written_;
  std::size_t written_total_ = 0;
  bool shut_down_ = false;
};

// Runs `body()` (returning awaitable<void>) on a one-thread io_context until
// nothing is left to do. A body that has not finished by then waits for
// something that can never come: that is a hang, reported as a crash. An
// exception out of the body is one too (none may cross a module boundary).
template <class Body>
void run_to_end(Body body) {
  boost::asio::io_context context(1);
  bool finished = false;
  boost::asio::co_spawn(context, std::move(body), [&finished](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  context.run();
  if (!finished) std::abort();
}

}  // namespace tarnix::fuzz
