// The fixture itself: it must catch the faults it exists to catch.
#include "test_support/scripted_stream.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "test_support/hex.hpp"

namespace tarnix::test {
namespace {

namespace asio = boost::asio;
using base::IoError;
using base::IoKind;
using base::IoResult;

TEST(ScriptedStream, PlaysSplitReadsShortWritesAndAnErrorAtItsStep) {
  // The limit of 3 splits the first write, and the two Read steps show that one read does not join
  // bytes from two steps.
  ScriptedStream stream({
      script::Write{hex("01 02 03 04"), 3},
      script::Read{hex("aa bb cc")},
      script::Read{hex("dd")},
      script::WriteError{IoError(IoKind::BrokenPipe)},
      script::Eof{},
      script::Shutdown{},
  });
  const auto script = stream.script();
  std::vector<std::size_t> written;
  base::Bytes read(4);
  // The results are kept outside the coroutine and checked after it ends, because the ASSERT
  // macros use a plain return, which a coroutine does not allow.
  std::optional<IoResult<std::size_t>> failed_write, eof;
  std::optional<IoResult<void>> shut;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const auto all = hex("01 02 03 04");
    base::ByteSpan rest(all);
    // The first pass offers four bytes and has 3 taken, the second offers the last one and has 1
    // taken, which completes the step.
    while (!rest.empty()) {
      auto n = co_await stream.write_some(rest);
      // After an error rest would not shrink, so the loop has to be left.
      if (!n) co_return;
      written.push_back(*n);
      rest = rest.subspan(*n);
    }
    const base::MutableByteSpan two = base::MutableByteSpan(read).first(2);
    (void)co_await stream.read_some(two);  // aa bb: the buffer's size
    const base::MutableByteSpan more = base::MutableByteSpan(read).subspan(2);
    (void)co_await stream.read_some(more);  // cc: the rest of the step, not dd
    // The first three bytes are filled by now, so dd from the second Read step goes to index 3.
    const base::MutableByteSpan last = base::MutableByteSpan(read).subspan(3);
    (void)co_await stream.read_some(last);
    const auto one = hex("00");
    // A WriteError step does not compare the bytes, so any value will do here.
    failed_write = co_await stream.write_some(one);
    // The end of the stream gives a count of 0 and leaves the buffer alone, so dd is still there
    // for the check below.
    eof = co_await stream.read_some(last);
    shut = co_await stream.shutdown();
  });
  EXPECT_EQ(written, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(read, hex("aa bb cc dd"));
  ASSERT_FALSE(failed_write->has_value());
  EXPECT_EQ(failed_write->error().kind(), IoKind::BrokenPipe);
  // The first star opens the optional and the second the result inside it.
  EXPECT_EQ(**eof, 0u);
  EXPECT_TRUE(shut->has_value());
  EXPECT_TRUE(script->finished()) << script->unplayed();
}

// Each fault fails the running test and the call that made it.
TEST(ScriptedStream, ReportsWhatTheScriptDoesNotExpect) {
  // Each case is given the same write of 01 03, and only the script differs. In the first, 01
  // matches and 03 does not, and the message shows both sides in full.
  const struct {
    const char* name;
    std::vector<script::Step> steps;
    const char* message;
  } cases[] = {
      {"different bytes",
       {script::Write{hex("01 02")}},
       "write at step 0 differs: expected 01 02, got 01 03"},
      {"write where a read is due",
       {script::Read{hex("aa")}},
       "write of 01 03 while step 0 expects Read(aa)"},
      {"write after the end", {}, "write of 01 03 after the end of the script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.steps);
    std::optional<IoResult<std::size_t>> result;
    // The macro catches the failure that the script adds, so this test passes only if exactly one
    // nonfatal failure containing the message occurs, on whichever thread.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(base::testing::run_async([&]() -> asio::awaitable<void> {
                                             const auto data = hex("01 03");
                                             result = co_await stream.write_some(data);
                                           }),
                                           c.message);
    ASSERT_FALSE(result->has_value());
    // Faults are made with IoError::other, which sets them apart from scripted errors such as the
    // BrokenPipe above.
    EXPECT_EQ(result->error().kind(), IoKind::Other);
  }
  // Here reads_wait is not set, so a read that comes before the write is a fault and does not
  // wait.
  ScriptedStream early({script::Write{hex("01")}});
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(base::testing::run_async([&]() -> asio::awaitable<void> {
                                           std::uint8_t byte = 0;
                                           const base::MutableByteSpan buf(&byte, 1);
                                           (void)co_await early.read_some(buf);
                                         }),
                                         "read while step 0 expects Write(01)");
  // The refused read did not move the position, so the Write step is still listed as unplayed.
  EXPECT_EQ(early.script()->unplayed(), "unplayed from step 0: Write(01)");
}

// With reads_wait, a read issued before the writes it answers waits for them.
TEST(ScriptedStream, ReadWaitsForEarlierWrites) {
  ScriptedStream stream({script::Write{hex("01")}, script::Read{hex("02")}}, {.reads_wait = true});
  std::uint8_t byte = 0;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The reader runs as a task of its own, because awaiting the read here would keep this
    // coroutine from ever reaching the write that the read needs.
    auto reader = base::spawn(ex, [&]() -> asio::awaitable<void> {
      const base::MutableByteSpan buf(&byte, 1);
      (void)co_await stream.read_some(buf);
    });
    co_await base::testing::settle(reader.get_executor());
    // The Write step is still due, so the read has put nothing into byte.
    EXPECT_EQ(byte, 0);
    // This write plays step 0 and wakes the reader, which asks the script again and now gets 02.
    // The join lets the read finish before byte is checked.
    const auto data = hex("01");
    (void)co_await stream.write_some(data);
    (void)co_await reader.join();
  });
  EXPECT_EQ(byte, 2);
  EXPECT_TRUE(stream.script()->finished());
}

}  // namespace
}  // namespace tarnix::test
