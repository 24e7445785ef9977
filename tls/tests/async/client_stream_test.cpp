// The client stream over a scripted transport, with the connection in a
// traffic state under the tagging ciphers so that every record can be written
// down: reads, writes, close_notify both ways, and the end-of-stream and
// error rules.

#include "tls/async/client_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "async_tls_fixture.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::tls {
namespace {

using base::testing::run_async;
using namespace testing;
namespace script = test::script;

struct StreamRun {
  explicit StreamRun(std::vector<script::Step> steps) {
    test::ScriptedStream transport(std::move(steps));
    played = transport.script();
    stream = std::make_unique<TlsClientStream>(
        std::make_unique<test::ScriptedStream>(std::move(transport)), traffic_connection());
  }

  // Reads once into a buffer of `size` bytes.
  IoResult<std::string> read(std::size_t size = 64) {
    IoResult<std::string> out;
    run_async([&]() -> boost::asio::awaitable<void> {
      Bytes buf(size);
      auto got = co_await stream->read_some(buf);
      if (!got)
        out = std::unexpected(got.error());
      else
        out = std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    });
    return out;
  }
  IoResult<std::size_t> write(std::string_view text) {
    IoResult<std::size_t> out;
    run_async([&]() -> boost::asio::awaitable<void> {
      const Bytes data(text.begin(), text.end());
      out = co_await stream->write_some(data);
    });
    return out;
  }
  IoResult<void> shutdown() {
    IoResult<void> out;
    run_async([&]() -> boost::asio::awaitable<void> { out = co_await stream->shutdown(); });
    return out;
  }
  IoResult<void> flush() {
    IoResult<void> out;
    run_async([&]() -> boost::asio::awaitable<void> { out = co_await stream->flush(); });
    return out;
  }

  std::shared_ptr<const test::Script> played;
  std::unique_ptr<TlsClientStream> stream;
};

TEST(TlsClientStream, DataThenCloseNotifyThenShutdown) {
  const Bytes hello = sealed_data("hello", 0);
  StreamRun run({
      // A record split across reads, then close_notify.
      script::Read{Bytes(hello.begin(), hello.begin() + 3)},
      script::Read{Bytes(hello.begin() + 3, hello.end())},
      script::Read{sealed_alert(1, 0, 1)},
      // Ours goes out protected.
      script::Write{sealed_alert(1, 0, 0)},
      script::Shutdown{},
  });
  // A buffer with no room takes nothing and reads nothing.
  EXPECT_EQ(run.read(0), "");
  EXPECT_EQ(run.read(2), "he");
  EXPECT_EQ(run.read(), "llo");
  EXPECT_EQ(run.read(), "") << "close_notify ends the stream";
  EXPECT_EQ(run.stream->state(), TlsStreamState::ReadClosed);
  EXPECT_EQ(run.read(), "") << "and keeps it ended without reading";
  ASSERT_TRUE(run.shutdown().has_value());
  EXPECT_EQ(run.stream->state(), TlsStreamState::Closed);
  EXPECT_TRUE(run.played->finished()) << run.played->unplayed();
}

TEST(TlsClientStream, TransportEndWithoutCloseNotifyFailsEveryRead) {
  StreamRun run({script::Read{sealed_data("x", 0)}, script::Eof{}});
  EXPECT_EQ(run.read(), "x");
  for (int i = 0; i < 2; ++i) {
    auto got = run.read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoKind::UnexpectedEof);
    EXPECT_TRUE(got.error().display().starts_with(
        "peer closed connection without sending TLS close_notify: "))
        << got.error().display();
  }
  EXPECT_EQ(run.stream->state(), TlsStreamState::Open);
  EXPECT_TRUE(run.played->finished()) << "the transport is not read past its end";
}

TEST(TlsClientStream, SecondShutdownSendsNoSecondCloseNotify) {
  StreamRun run({script::Write{sealed_alert(1, 0, 0)}, script::Shutdown{}, script::Shutdown{}});
  ASSERT_TRUE(run.shutdown().has_value());
  EXPECT_EQ(run.stream->state(), TlsStreamState::WriteClosed);
  ASSERT_TRUE(run.shutdown().has_value());
  EXPECT_TRUE(run.played->finished()) << run.played->unplayed();
}

TEST(TlsClientStream, UnprocessableRecordFailsReadAndLeavesNoCloseNotify) {
  // Content type 0x63 is no TLS record; the connection answers with one
  // fatal decode_error, which is written once, and shutdown then adds no
  // close_notify.
  StreamRun run({
      script::Read{Bytes{0x63, 0x03, 0x03, 0x00, 0x01, 0x00}},
      script::Write{sealed_alert(2, 50, 0)},
      script::Shutdown{},
  });
  auto got = run.read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoKind::InvalidData);
  EXPECT_FALSE(got.error().display().empty());
  auto again = run.read();
  ASSERT_FALSE(again.has_value()) << "the connection keeps its error";
  EXPECT_EQ(again.error(), got.error());
  ASSERT_TRUE(run.shutdown().has_value());
  EXPECT_TRUE(run.played->finished()) << run.played->unplayed();
}

TEST(TlsClientStream, ReadErrorsPassThroughAndAbortClosesTheReadSide) {
  struct Case {
    IoKind kind;
    TlsStreamState after;
  };
  for (const Case& c : {Case{IoKind::ConnectionReset, TlsStreamState::Open},
                        Case{IoKind::ConnectionAborted, TlsStreamState::ReadClosed}}) {
    SCOPED_TRACE(std::string(base::io_kind_name(c.kind)));
    StreamRun run({script::ReadError{IoError::custom(c.kind, "from the transport")}});
    auto got = run.read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), IoError::custom(c.kind, "from the transport"));
    EXPECT_EQ(run.stream->state(), c.after);
  }
}

TEST(TlsClientStream, WriteSealsAndWritesOutEveryRecord) {
  const std::string big(20000, 'a');
  StreamRun run({
      // A transport that takes 3 bytes per call: the rest of a record is
      // offered first on the next call.
      script::Write{sealed_data("hello", 0), 3},
      // Larger writes leave as full records and a remainder.
      script::Write{sealed_data(big.substr(0, 16384), 1)},
      script::Write{sealed_data(big.substr(16384), 2)},
      script::WriteError{IoError(IoKind::BrokenPipe)},
  });
  EXPECT_EQ(run.write("hello"), 5u);
  EXPECT_EQ(run.write(big), big.size());
  EXPECT_EQ(run.write(""), 0u) << "an empty write takes nothing";
  auto failed = run.write("more");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), IoError(IoKind::BrokenPipe));
  EXPECT_TRUE(run.played->finished());
}

TEST(TlsClientStream, FlushWritesQueuedRecordsThenFlushesTheTransport) {
  StreamRun run({script::Write{sealed_alert(1, 0, 0)}});
  // A close_notify queued by hand stands for any record left behind.
  send_close_notify(run.stream->connection().core().common());
  ASSERT_TRUE(run.flush().has_value());
  EXPECT_EQ(run.played->flushes(), 1u);
  EXPECT_TRUE(run.played->finished()) << run.played->unplayed();
}

}  // namespace
}  // namespace tarnix::tls
