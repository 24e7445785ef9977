// A scripted peer for unit tests of protocol layers: a ByteStream that plays
// a fixed sequence of expected writes and canned reads, and fails the test on
// anything the script does not expect.
//
//   ScriptedStream stream({
//       script::Write{hex("05 01 00")},               // must be written next
//       script::Read{hex("05")}, script::Read{hex("00")},  // a reply split in two
//       script::Write{hex("05 01 00 01"), 2},          // taken 2 bytes per call
//       script::ReadError{IoError(IoKind::ConnectionReset)},
//   });
//   auto script = stream.script();   // stays readable after the stream moved
//   ... run the layer over std::move(stream) ...
//   EXPECT_TRUE(script->finished()) << script->unplayed();
//
// One read takes as much of the current Read step as its buffer holds; the
// rest stays for the next read, so consecutive Read steps are the splits the
// peer chose. One write takes at most the rest of the current Write step (and
// at most its max_per_call bytes), and what it takes must equal the script
// byte for byte. A write where the script expects none, a mismatch, a read
// past the end, an unexpected shutdown: each is reported with ADD_FAILURE and
// fails the call with kind Other, "scripted stream: ...".
//
// A read at a step where the script expects a write fails the same way,
// unless reads_wait is set: then the read waits until the writes before it
// have been played (for layers that read and write from different tasks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"
#include "base/notify.hpp"

namespace tarnix::test {

namespace script {

struct Read {
  base::Bytes data;  // not empty
};
struct Write {
  base::Bytes data;
  std::size_t max_per_call = std::numeric_limits<std::size_t>::max();
};
// The peer ends its side: the read returns 0.
struct Eof {};
struct ReadError {
  base::IoError error;
};
struct WriteError {
  base::IoError error;
};
// The code under test ends its sending side here.
struct Shutdown {};

using Step = std::variant<Read, Write, Eof, ReadError, WriteError, Shutdown>;

}  // namespace script

// The script's progress, shared by the stream and the test.
class Script {
 public:
  // Every step has been played.
  bool finished() const;
  // The steps not played yet, for a failure message.
  std::string unplayed() const;
  // Calls of flush().
  std::size_t flushes() const;

 private:
  friend class ScriptedStream;

  explicit Script(std::vector<script::Step> steps, bool reads_wait)
      : steps_(std::move(steps)), reads_wait_(reads_wait) {}

  // The read's result, or nothing when it has to wait for writes.
  std::optional<base::IoResult<std::size_t>> try_read(base::MutableByteSpan buf);
  base::IoResult<std::size_t> write(base::ByteSpan data);
  base::IoResult<void> shutdown();
  void count_flush();
  // Moves past the current step once it is used up; the caller holds mutex_.
  void advance();

  mutable std::mutex mutex_;
  std::vector<script::Step> steps_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;  // into the current Read or Write
  std::size_t flushes_ = 0;
  const bool reads_wait_;
  base::Notify progress_;
};

class ScriptedStream final : public base::ByteStream {
 public:
  struct Options {
    bool reads_wait = false;
    // What local_address() reports; unset: the interface's default error.
    std::optional<boost::asio::ip::tcp::endpoint> local_address;
  };

  explicit ScriptedStream(std::vector<script::Step> steps)
      : ScriptedStream(std::move(steps), Options()) {}
  ScriptedStream(std::vector<script::Step> steps, Options options);
  ScriptedStream(ScriptedStream&&) noexcept = default;
  ScriptedStream& operator=(ScriptedStream&&) noexcept = default;

  std::shared_ptr<const Script> script() const { return script_; }

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> flush() override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

 private:
  std::shared_ptr<Script> script_;
  std::optional<boost::asio::ip::tcp::endpoint> local_address_;
};

}  // namespace tarnix::test
