// VlessStream against a scripted server: the request header goes out once,
// on its own, before the first payload (or at a flush); the response header
// is stripped however it is split, without reading payload ahead; truncated
// responses and inner failures.
#include "core/outbound/vless/vless_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::vless {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using test::hex;
using test::ScriptedStream;
using test::text_bytes;
namespace script = test::script;

// The literal must parse, because the optional is dereferenced without a check. Its 16 bytes
// reappear unchanged in kHeader.
const UserId kId = *parse_vless_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
const Address kTarget = Address::ip(asio::ip::make_address("1.2.3.4"), 443);
// The exact bytes expected for kId and kTarget, 26 in all: the 16 bytes of the id follow the first
// byte, 01bb is port 443 in big-endian order, and the last four bytes are 1.2.3.4. Changing kId or
// kTarget means changing this too.
const Bytes kHeader = hex("00 b831381d63244d53ad4f8cda48b30811 00 01 01bb 01 01020304");
const asio::ip::tcp::endpoint kLocal(asio::ip::make_address("10.0.0.2"), 40000);

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the stream under test around a scripted inner stream that it then owns. A caller that
// wants to check the script afterwards has to take its script() handle before moving the stream in
// here. An `info` holding an error is passed on as it is and must not make the construction fail.
VlessStream over(ScriptedStream inner,
                 base::IoResult<relay::SocketInfo> info = relay::SocketInfo{kLocal, true}) {
  auto stream =
      make_vless_stream(std::make_unique<ScriptedStream>(std::move(inner)), kId, kTarget, info);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

// Reads through buffers of `buffer_size` until the stream ends or fails;
// what came, and the error if any.
struct Drained {
  Bytes data;
  std::optional<base::IoError> error;
};
// A read of 0 bytes counts as the end, so a stream that returned 0 while still skipping its
// response header would cut the result short. On an error, the bytes delivered before it are kept
// in `data`, which lets a test check that none came.
asio::awaitable<Drained> drain(VlessStream& stream, std::size_t buffer_size) {
  Drained out;
  Bytes buf(buffer_size);
  for (;;) {
    const base::MutableByteSpan into(buf);
    auto n = co_await stream.read_some(into);
    if (!n) {
      out.error = n.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    // Only the first *n bytes belong to this read; the rest of the buffer may be left over from an
    // earlier one.
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(VlessStream, ResponseHeaderIsStripped) {
  const Bytes payload = text_bytes("HTTP/1.1 200 OK\r\n\r\nbody");
  // 200 bytes, matching the length byte c8 in the two long cases below.
  const Bytes addons(200, 0xad);
  // The split case cuts the header between version and length, after the first addon byte and
  // after the second, and its last addon byte shares a segment with four payload bytes. In the
  // long cases the caller's buffer, 1 or 7 bytes, is far smaller than the 200 addon bytes, so
  // their skipping must not depend on its size.
  const struct {
    const char* name;
    std::vector<script::Step> steps;
    std::size_t buffer;
  } cases[] = {
      {"no addons, one segment", {script::Read{cat({hex("00 00"), payload})}, script::Eof{}}, 64},
      {"any version byte", {script::Read{cat({hex("07 00"), payload})}, script::Eof{}}, 64},
      {"addons, one segment",
       {script::Read{cat({hex("00 03 a1a2a3"), payload})}, script::Eof{}},
       64},
      {"addons split across segments",
       {script::Read{hex("00")}, script::Read{hex("03 a1")}, script::Read{hex("a2")},
        script::Read{cat({hex("a3"), Bytes(payload.begin(), payload.begin() + 4)})},
        script::Read{Bytes(payload.begin() + 4, payload.end())}, script::Eof{}},
       64},
      {"long addons through a one-byte buffer",
       {script::Read{cat({hex("00 c8"), addons, payload})}, script::Eof{}},
       1},
      {"long addons through a smaller buffer",
       {script::Read{cat({hex("00 c8"), addons, payload})}, script::Eof{}},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream inner(c.steps);
    // Taken before the move below; the handle still reports on the script once the VlessStream
    // owns the inner stream.
    auto played = inner.script();
    VlessStream stream = over(std::move(inner));
    Drained got;
    base::testing::run_async(
        [&]() -> asio::awaitable<void> { got = co_await drain(stream, c.buffer); });
    // The message operand is evaluated only when the check fails, that is when an error is
    // present, so the dereference is valid.
    EXPECT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.data, payload);
    EXPECT_TRUE(stream.response_done());
    // The two directions are independent: a response can be read to its end while the request
    // header is still pending.
    EXPECT_FALSE(stream.request_sent()) << "reading sent the request";
    EXPECT_TRUE(played->finished()) << played->unplayed();
  }
}

// The header is taken byte by byte and the addons no further than they go:
// the first payload read leaves what follows in the stream below.
TEST(VlessStream, NoPayloadIsReadAhead) {
  // One segment of 10 bytes: 2 of header, 2 of addons and 6 of payload. The 2-byte read must yield
  // "ab" and leave "cdef" below.
  ScriptedStream inner({script::Read{cat({hex("00 02 a1a2"), text_bytes("abcdef")})}});
  auto played = inner.script();
  VlessStream stream = over(std::move(inner));
  Bytes first(2);
  base::testing::run_async([&]() -> asio::awaitable<void> {
    const base::MutableByteSpan into(first);
    auto n = co_await stream.read_some(into);
    EXPECT_EQ(n, 2u);
    Bytes rest(16);
    const base::MutableByteSpan rest_into(rest);
    // Reads the inner stream directly, past the VLESS layer. Getting all 4 remaining bytes here
    // shows that the layer holds none of them in a buffer of its own.
    auto m = co_await stream.inner().read_some(rest_into);
    EXPECT_EQ(m, 4u);
    // A failed read becomes length 0, so the comparison below reports a mismatch instead of the
    // test reading a missing value.
    rest.resize(m.value_or(0));
    EXPECT_EQ(rest, text_bytes("cdef"));
  });
  EXPECT_EQ(first, text_bytes("ab"));
  EXPECT_TRUE(played->finished()) << played->unplayed();
}

// The text tells where the response ended: inside the two fixed bytes, or inside the addons, as
// when 00 05 announces five bytes and only two arrive. Errors of the inner stream keep their own
// kind and text.
TEST(VlessStream, ResponseFailures) {
  const base::IoError reset = base::IoError::custom(base::IoKind::ConnectionReset, "reset by peer");
  const struct {
    const char* name;
    std::vector<script::Step> steps;
    base::IoKind kind;
    std::string text;
  } cases[] = {
      {"end before the version",
       {script::Eof{}},
       base::IoKind::UnexpectedEof,
       "VLESS response truncated"},
      {"end before the addons length",
       {script::Read{hex("00")}, script::Eof{}},
       base::IoKind::UnexpectedEof,
       "VLESS response truncated"},
      {"end inside the addons",
       {script::Read{hex("00 05 a1a2")}, script::Eof{}},
       base::IoKind::UnexpectedEof,
       "VLESS addon truncated"},
      {"inner failure in the header",
       {script::Read{hex("00")}, script::ReadError{reset}},
       base::IoKind::ConnectionReset,
       "reset by peer"},
      {"inner failure in the addons",
       {script::Read{hex("00 05 a1")}, script::ReadError{reset}},
       base::IoKind::ConnectionReset,
       "reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VlessStream stream = over(ScriptedStream(c.steps));
    Drained got;
    base::testing::run_async([&]() -> asio::awaitable<void> { got = co_await drain(stream, 64); });
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), c.kind);
    EXPECT_EQ(got.error->display(), c.text);
    // Header or addon bytes received before the failure must not surface as payload.
    EXPECT_TRUE(got.data.empty());
  }
}

// The header and the first payload are two writes below, header first; later
// writes pass straight through. A header the inner stream takes in pieces is
// finished before any payload goes.
TEST(VlessStream, RequestHeaderGoesOutOnceBeforeThePayload) {
  // The inner stream takes the header whole, or at most 5 bytes per call, so that 26 bytes need
  // six calls, the last with a single byte.
  for (const std::size_t per_call : {kHeader.size(), std::size_t{5}}) {
    SCOPED_TRACE(per_call);
    ScriptedStream inner({script::Write{kHeader, per_call}, script::Write{text_bytes("GET /")},
                          script::Write{text_bytes("more")}});
    auto played = inner.script();
    VlessStream stream = over(std::move(inner));
    base::testing::run_async([&]() -> asio::awaitable<void> {
      const Bytes first = text_bytes("GET /");
      auto n = co_await stream.write_some(first);
      // The count covers the caller's payload alone: 5 here, not 31 with the header, since a
      // caller uses it to advance through its own data.
      EXPECT_EQ(n, first.size());
      const Bytes nothing;
      // With the header already out, an empty write has nothing to send, and the script has no
      // step for it between "GET /" and "more".
      auto zero = co_await stream.write_some(nothing);
      EXPECT_EQ(zero, 0u);
      const Bytes more = text_bytes("more");
      auto m = co_await stream.write_some(more);
      EXPECT_EQ(m, more.size());
    });
    EXPECT_TRUE(stream.request_sent());
    EXPECT_TRUE(played->finished()) << played->unplayed();
  }
}

TEST(VlessStream, FlushSendsTheHeaderAndShutdownSendsNothing) {
  {
    SCOPED_TRACE("flush before any write");
    // A single header write is scripted for two flushes, so the second flush must not send it
    // again.
    ScriptedStream inner({script::Write{kHeader}});
    auto played = inner.script();
    VlessStream stream = over(std::move(inner));
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto flushed = co_await stream.flush();
      EXPECT_TRUE(flushed.has_value());
      auto again = co_await stream.flush();
      EXPECT_TRUE(again.has_value());
    });
    EXPECT_TRUE(played->finished()) << played->unplayed();
    // Both flushes must reach the inner stream, including the one with no header left to send.
    EXPECT_EQ(played->flushes(), 2u);
  }
  {
    SCOPED_TRACE("empty first write");
    ScriptedStream inner({script::Write{kHeader}});
    auto played = inner.script();
    VlessStream stream = over(std::move(inner));
    base::testing::run_async([&]() -> asio::awaitable<void> {
      // The proxied copy relies on this when a client stays silent: its one empty write has to put
      // the bare header on the wire so that the server can speak first.
      const Bytes nothing;
      auto n = co_await stream.write_some(nothing);
      EXPECT_EQ(n, 0u);
    });
    EXPECT_TRUE(played->finished()) << played->unplayed();
  }
  {
    SCOPED_TRACE("shutdown before any write");
    ScriptedStream inner({script::Shutdown{}});
    auto played = inner.script();
    VlessStream stream = over(std::move(inner));
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto done = co_await stream.shutdown();
      EXPECT_TRUE(done.has_value());
    });
    EXPECT_TRUE(played->finished()) << played->unplayed();
    // Shutting down leaves the header unsent; the script has no write step that could take it.
    EXPECT_FALSE(stream.request_sent());
  }
}

// An inner stream whose writes take nothing.
class TakesNothing final : public base::ByteStream {
 public:
  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
    co_return std::size_t{0};
  }
  // Reports success with 0 bytes even for non-empty data. A loop that writes until the header is
  // gone would never end on this unless it treats 0 as an error.
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan) override {
    co_return std::size_t{0};
  }
  asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
};

TEST(VlessStream, HeaderWriteFailures) {
  const base::IoError broken = base::IoError::custom(base::IoKind::BrokenPipe, "broken pipe");
  {
    SCOPED_TRACE("inner failure");
    // The inner stream accepts 10 of the 26 header bytes and then fails. A partly written header
    // does not count as sent, and the inner error comes back unchanged.
    ScriptedStream inner(
        {script::Write{Bytes(kHeader.begin(), kHeader.begin() + 10)}, script::WriteError{broken}});
    VlessStream stream = over(std::move(inner));
    std::optional<base::IoError> error;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      const Bytes data = text_bytes("x");
      auto n = co_await stream.write_some(data);
      if (!n) error = n.error();
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), base::IoKind::BrokenPipe);
    EXPECT_EQ(error->display(), "broken pipe");
    EXPECT_FALSE(stream.request_sent());
  }
  {
    SCOPED_TRACE("write zero");
    auto stream = make_vless_stream(std::make_unique<TakesNothing>(), kId, kTarget,
                                    relay::SocketInfo{kLocal, true});
    ASSERT_TRUE(stream.has_value());
    // Kept apart because the flush follows a failed write on the same stream: it has to try the
    // pending header again and fail the same way, not report success.
    std::optional<base::IoError> on_write, on_flush;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      const Bytes data = text_bytes("x");
      auto n = co_await stream->write_some(data);
      if (!n) on_write = n.error();
      auto f = co_await stream->flush();
      if (!f) on_flush = f.error();
    });
    for (const auto& error : {on_write, on_flush}) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), base::IoKind::WriteZero);
      EXPECT_EQ(error->display(), "write zero");
    }
  }
}

TEST(VlessStream, LocalAddressIsTheRecordedOne) {
  VlessStream recorded = over(ScriptedStream({}));
  EXPECT_EQ(recorded.local_address(), kLocal);

  relay::SocketInfoSlot empty;
  // An empty slot yields an error in place of the socket info. The stream is still built, and the
  // error appears only when the address is asked for.
  VlessStream unrecorded = over(ScriptedStream({}), relay::take_socket_info(empty));
  // Asked twice, because the stored error must survive the first call and be returned again.
  for (int i = 0; i < 2; ++i) {
    const auto local = unrecorded.local_address();
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(local.error().kind(), base::IoKind::Other);
    EXPECT_EQ(local.error().display(), "no socket info");
  }
}

// 256 characters is one more than the 255 that the protocol's single length byte can express. The
// name is refused when the stream is made, so the caller gets an error and no stream to write to.
TEST(VlessStream, NameTooLongIsRefused) {
  auto stream = make_vless_stream(std::make_unique<ScriptedStream>(std::vector<script::Step>{}),
                                  kId, Address::domain(std::string(256, 'n'), 80),
                                  relay::SocketInfo{kLocal, true});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), base::IoKind::InvalidInput);
}

}  // namespace
}  // namespace tarnix::core::vless
