// The connector over a played server: the ClientHello goes out on the first
// run, and every way the handshake can end early comes back as the right I/O
// error together with the transport.

#include "tls/async/connector.hpp"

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

TlsConnector connector(TlsClientConfig config = test_config()) {
  return TlsConnector{std::make_shared<const TlsClientConfig>(std::move(config)), false};
}

TlsConnectResult connect_over(std::unique_ptr<base::ByteStream> transport,
                              TlsConnector with = connector()) {
  std::optional<TlsConnectResult> result;
  run_async([&]() -> boost::asio::awaitable<void> {
    result = co_await tls_connect(with, dns("example.com"), std::move(transport));
  });
  return std::move(*result);
}

// The length of the first record in `bytes`, header included.
std::size_t first_record_len(const Bytes& bytes) {
  if (bytes.size() < 5) return 0;
  return 5 + (std::size_t{bytes[3]} << 8 | bytes[4]);
}

TEST(TlsConnect, HandshakeFailuresComeBackWithTheTransport) {
  struct Case {
    std::string name;
    std::vector<ServerPlay::Step> reads;
    std::size_t write_limit;
    IoKind kind;
    std::string display;
    // Bytes we write after the ClientHello: our alert, if any.
    Bytes after_hello;
  };
  const Bytes handshake_failure = alert(2, 40);
  const std::vector<Case> cases = {
      {"server alert",
       {handshake_failure},
       SIZE_MAX,
       IoKind::InvalidData,
       "received fatal alert: HandshakeFailure",
       {}},
      {"server alert one byte per read",
       {Bytes{0x15}, Bytes{0x03}, Bytes{0x03}, Bytes{0x00}, Bytes{0x02}, Bytes{0x02}, Bytes{40}},
       SIZE_MAX,
       IoKind::InvalidData,
       "received fatal alert: HandshakeFailure",
       {}},
      {"end right after the hello",
       {ServerPlay::Eof{}},
       SIZE_MAX,
       IoKind::UnexpectedEof,
       "tls handshake eof",
       {}},
      {"end inside a record",
       {Bytes{0x16, 0x03, 0x03}, ServerPlay::Eof{}},
       SIZE_MAX,
       IoKind::UnexpectedEof,
       "tls handshake eof",
       {}},
      {"hello written 7 bytes at a time",
       {ServerPlay::Eof{}},
       7,
       IoKind::UnexpectedEof,
       "tls handshake eof",
       {}},
      {"transport error",
       {IoError::custom(IoKind::ConnectionReset, "reset by test")},
       SIZE_MAX,
       IoKind::ConnectionReset,
       "reset by test",
       {}},
      // Content type 0x63 is no TLS record: our decode_error alert follows
      // the hello, in the clear.
      {"garbage record",
       {Bytes{0x63, 0x03, 0x03, 0x00, 0x01, 0x00}},
       SIZE_MAX,
       IoKind::InvalidData,
       "",
       alert(2, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto play = std::make_shared<ServerPlay>();
    play->reads.assign(c.reads.begin(), c.reads.end());
    play->write_limit = c.write_limit;
    auto result = connect_over(std::make_unique<PlayedTransport>(play));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().error.display(), c.display);
    }
    EXPECT_NE(result.error().transport, nullptr);

    // The whole ClientHello went out first, whatever the write size.
    const Bytes& written = play->written;
    const std::size_t hello_len = first_record_len(written);
    ASSERT_GT(hello_len, 5u);
    ASSERT_GE(written.size(), hello_len);
    EXPECT_EQ(written[0], 0x16);
    EXPECT_EQ(written[5], 0x01) << "a ClientHello";
    EXPECT_GE(play->flushes, 1u);
    const Bytes after(written.begin() + static_cast<std::ptrdiff_t>(hello_len), written.end());
    EXPECT_EQ(after, c.after_hello);
  }
}

TEST(TlsConnect, TransportWriteErrorPassesThrough) {
  test::ScriptedStream stream({test::script::WriteError{IoError(IoKind::TimedOut)}});
  auto script = stream.script();
  auto result = connect_over(std::make_unique<test::ScriptedStream>(std::move(stream)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, IoError(IoKind::TimedOut));
  EXPECT_NE(result.error().transport, nullptr);
  EXPECT_TRUE(script->finished()) << script->unplayed();
}

TEST(TlsConnect, PeerThatClosedIsReadForItsAlert) {
  // A server that refused our flight and closed: its alert, when it sent
  // one, says more than the broken pipe; otherwise the pipe error stands.
  struct Case {
    std::string name;
    test::script::Step after;
    std::string display;
  };
  const Case cases[] = {
      {"alert waiting", test::script::Read{alert(2, 40)}, "received fatal alert: HandshakeFailure"},
      {"nothing waiting", test::script::Eof{}, IoError(IoKind::BrokenPipe).display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedStream stream({test::script::WriteError{IoError(IoKind::BrokenPipe)}, c.after});
    auto script = stream.script();
    auto result = connect_over(std::make_unique<test::ScriptedStream>(std::move(stream)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.display(), c.display);
    EXPECT_TRUE(script->finished()) << script->unplayed();
  }
}

TEST(TlsConnect, StartFailureCostsNoIo) {
  TlsClientConfig config = test_config();
  config.max_fragment_size = 10;  // below the smallest record the client can send
  auto play = std::make_shared<ServerPlay>();
  auto result = connect_over(std::make_unique<PlayedTransport>(play), connector(config));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.kind(), IoKind::Other);
  EXPECT_NE(result.error().transport, nullptr);
  EXPECT_EQ(play->write_calls + play->read_calls + play->flushes, 0u);
}

}  // namespace
}  // namespace tarnix::tls
