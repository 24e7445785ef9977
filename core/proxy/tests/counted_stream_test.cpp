/*
 * Plays a fixed script of reads, writes, an end and two errors through CountedStream, then checks
 * each result and the totals left in the shared counters.
 */
#include "core/proxy/counted_stream.hpp"

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::proxy {
namespace {

using base::testing::run_async;
using test::ScriptedStream;
using test::text_bytes;
namespace script = test::script;

// Reads add what they deliver, writes what the inner stream took (a short
// write counts short), and neither the end of the stream nor an error adds.
TEST(CountedStream, CountsBytesPassedAtItsInterface) {
  auto counters = std::make_shared<app::TrafficCounters>();
  // The calls below must follow these steps in order. The second step takes "xyz" in two goes: 2
  // bytes, then the "z" left over.
  auto inner = std::make_unique<ScriptedStream>(std::vector<script::Step>{
      script::Read{text_bytes("abcde")},
      script::Write{text_bytes("xyz"), 2},
      script::Eof{},
      script::WriteError{base::IoError(base::IoKind::BrokenPipe)},
      script::ReadError{base::IoError(base::IoKind::ConnectionReset)},
  });
  // Fetched before inner is moved into the stream, since the pointer is empty afterwards.
  auto script = inner->script();
  CountedStream stream(std::move(inner), counters);
  run_async([&]() -> boost::asio::awaitable<void> {
    base::Bytes buf(16);
    const base::MutableByteSpan space(buf);
    EXPECT_EQ(co_await stream.read_some(space), 5u);
    const base::Bytes xyz = text_bytes("xyz");
    const base::ByteSpan out(xyz);
    EXPECT_EQ(co_await stream.write_some(out), 2u);
    EXPECT_EQ(co_await stream.write_some(out.subspan(2)), 1u);
    EXPECT_EQ(co_await stream.read_some(space), 0u);
    EXPECT_FALSE(co_await stream.write_some(out));
    EXPECT_FALSE(co_await stream.read_some(space));
  });
  // An unplayed step would mean that a call never reached the inner stream.
  EXPECT_TRUE(script->finished()) << script->unplayed();
  EXPECT_EQ(counters->rx.load(), 5u);
  // 2 + 1 from the two short writes; the failed write adds nothing.
  EXPECT_EQ(counters->tx.load(), 3u);
}

}  // namespace
}  // namespace tarnix::core::proxy
