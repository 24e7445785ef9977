/*
 * Plays a fixed list of steps as a byte stream, so that a test states which reads, writes and
 * closing calls it expects and in what order. The stream forwards its calls to its Script, where
 * an index names the current step and an offset tells how many of that step's bytes are already
 * used. A matching call moves this position on; a call that does not fit fails the test and gets
 * an error, unless it is a read that may wait. Flushes are only counted. One mutex guards the
 * position and the count.
 */
#include "test_support/scripted_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "test_support/hex.hpp"

namespace tarnix::test {

namespace asio = boost::asio;
using base::IoError;
using base::IoResult;

namespace {

// The offset counts only for the steps that carry bytes, which show just what is left: Read of aa
// bb cc at offset 2 prints as Read(cc).
std::string describe(const script::Step& step, std::size_t offset) {
  struct Describe {
    std::size_t offset;
    std::string operator()(const script::Read& s) const {
      return fmt::format("Read({})", to_hex(base::ByteSpan(s.data).subspan(offset)));
    }
    std::string operator()(const script::Write& s) const {
      return fmt::format("Write({})", to_hex(base::ByteSpan(s.data).subspan(offset)));
    }
    std::string operator()(const script::Eof&) const { return "Eof"; }
    std::string operator()(const script::ReadError& s) const {
      return fmt::format("ReadError({})", s.error.debug());
    }
    std::string operator()(const script::WriteError& s) const {
      return fmt::format("WriteError({})", s.error.debug());
    }
    std::string operator()(const script::Shutdown&) const { return "Shutdown"; }
  };
  return std::visit(Describe{offset}, step);
}

// Reports the fault to the running test and to the code under test.
IoError fault(const std::string& what) {
  // ADD_FAILURE does not stop the test, so the error is still returned and the code under test
  // goes on to handle it.
  ADD_FAILURE() << "scripted stream: " << what;
  return IoError::other("scripted stream: " + what);
}

}  // namespace

bool Script::finished() const {
  std::lock_guard lock(mutex_);
  return index_ == steps_.size();
}

std::string Script::unplayed() const {
  std::lock_guard lock(mutex_);
  if (index_ == steps_.size()) return "every step played";
  std::string out = fmt::format("unplayed from step {}:", index_);
  // Only the current step can be half played; the steps after it are shown whole, from offset 0.
  for (std::size_t i = index_; i < steps_.size(); ++i)
    out += " " + describe(steps_[i], i == index_ ? offset_ : 0);
  return out;
}

std::size_t Script::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void Script::advance() {
  ++index_;
  offset_ = 0;
}

// An empty optional means that it is not yet the read's turn and read_some must wait. Anything
// else is the final answer, be it a count, the end of the stream or an error.
std::optional<IoResult<std::size_t>> Script::try_read(base::MutableByteSpan buf) {
  std::lock_guard lock(mutex_);
  if (index_ == steps_.size()) return std::unexpected(fault("read past the end of the script"));
  const script::Step& step = steps_[index_];
  if (const auto* read = std::get_if<script::Read>(&step)) {
    // One read never crosses into the next step. With aa bb cc at offset 2, a 4-byte buffer gets
    // one byte, even if another Read step follows.
    const std::size_t n = std::min(buf.size(), read->data.size() - offset_);
    std::memcpy(buf.data(), read->data.data() + offset_, n);
    offset_ += n;
    if (offset_ == read->data.size()) advance();
    return n;
  }
  if (std::holds_alternative<script::Eof>(step)) {
    advance();
    return std::size_t{0};
  }
  if (const auto* error = std::get_if<script::ReadError>(&step)) {
    IoError e = error->error;
    advance();
    return std::unexpected(std::move(e));
  }
  // Only Write, WriteError and Shutdown steps get this far. Another call has to play them, so a
  // read can either wait for that or count as a fault.
  if (reads_wait_) return std::nullopt;
  return std::unexpected(
      fault(fmt::format("read while step {} expects {}", index_, describe(step, offset_))));
}

IoResult<std::size_t> Script::write(base::ByteSpan data) {
  IoResult<std::size_t> result = 0;
  {
    std::lock_guard lock(mutex_);
    if (index_ == steps_.size())
      return std::unexpected(
          fault(fmt::format("write of {} after the end of the script", to_hex(data))));
    const script::Step& step = steps_[index_];
    if (const auto* write = std::get_if<script::Write>(&step)) {
      auto expected = base::ByteSpan(write->data).subspan(offset_);
      // The smallest of three limits decides the count. A step of four bytes with max_per_call 3
      // takes 3 bytes of a 4-byte write, and the caller must offer the last byte again.
      const std::size_t n = std::min({data.size(), expected.size(), write->max_per_call});
      // Only the n accepted bytes are compared; the rest is checked when it is offered again.
      if (!std::equal(data.begin(), data.begin() + n, expected.begin()))
        return std::unexpected(fault(fmt::format("write at step {} differs: expected {}, got {}",
                                                 index_, to_hex(expected), to_hex(data))));
      offset_ += n;
      if (offset_ == write->data.size()) advance();
      result = n;
    } else if (const auto* error = std::get_if<script::WriteError>(&step)) {
      result = std::unexpected(error->error);
      advance();
    } else {
      return std::unexpected(fault(fmt::format("write of {} while step {} expects {}", to_hex(data),
                                               index_, describe(step, offset_))));
    }
  }
  // The lock is released by now, so a woken read can take it at once. The faults above return
  // without waking anyone, because the position has not moved.
  progress_.notify_one();
  return result;
}

IoResult<void> Script::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // The end check comes first, so steps_ is not indexed past its last element.
    if (index_ == steps_.size() || !std::holds_alternative<script::Shutdown>(steps_[index_]))
      return std::unexpected(fault(index_ == steps_.size()
                                       ? std::string("shutdown after the end of the script")
                                       : fmt::format("shutdown while step {} expects {}", index_,
                                                     describe(steps_[index_], offset_))));
    advance();
  }
  progress_.notify_one();
  return {};
}

void Script::count_flush() {
  std::lock_guard lock(mutex_);
  ++flushes_;
}

ScriptedStream::ScriptedStream(std::vector<script::Step> steps, Options options)
    : script_(new Script(std::move(steps), options.reads_wait)),
      local_address_(options.local_address) {}

asio::awaitable<IoResult<std::size_t>> ScriptedStream::read_some(base::MutableByteSpan buf) {
  for (;;) {
    // A wake-up does not mean that a read is due: a write that played only part of its step also
    // notifies. So the script is asked again each time.
    auto result = script_->try_read(buf);
    if (result) co_return std::move(*result);
    co_await script_->progress_.notified();
  }
}

asio::awaitable<IoResult<std::size_t>> ScriptedStream::write_some(base::ByteSpan data) {
  co_return script_->write(data);
}

asio::awaitable<IoResult<void>> ScriptedStream::flush() {
  script_->count_flush();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> ScriptedStream::shutdown() {
  co_return script_->shutdown();
}

IoResult<asio::ip::tcp::endpoint> ScriptedStream::local_address() const {
  if (local_address_) return *local_address_;
  return ByteStream::local_address();
}

}  // namespace tarnix::test
