/*
 * Drives relay_bidirectional between a client side and an outbound and checks the bytes, the
 * half-closes, flushing, the wait for the client's first data, cancellation and errors. Real
 * loopback sockets carry the bulk data, while scripted streams fix the exact order of reads and
 * writes an outbound sees. In most tests the copy runs as a task or in a parallel group, next to
 * code that plays the far ends. Sockets live inside run_async, and what they produced is checked
 * after it. Where a manual clock is used, time passes only when the test moves it.
 */
#include "core/proxy/relay_bidirectional.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/proxy/counted_stream.hpp"
#include "core/relay/tcp_stream.hpp"
#include "tcp_pair.hpp"
#include "test_support/hex.hpp"
#include "test_support/scripted_stream.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::testing::run_async;
using test::ScriptedStream;
using test::text_bytes;
namespace script = test::script;
using namespace std::chrono_literals;

// The same seed gives the same bytes in each run, so a failed comparison can be repeated.
base::Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  base::Bytes out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reads until the peer ends its sending side. The buffer has no size limit, so the read can only
// finish with an error, and end of file is the one that counts as success; a reset fails the test.
asio::awaitable<base::Bytes> read_to_end(tcp::socket& socket) {
  base::Bytes got;
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(got),
                                           asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
  co_return got;
}

// Closes only the sending direction: the peer sees the end after the last byte, while this socket
// can still receive.
asio::awaitable<void> write_and_close(tcp::socket& socket, base::ByteSpan data) {
  co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
}

// --- Bytes both ways over loopback TCP -------------------------------------

struct LoopbackCase {
  const char* name;
  // Chooses both the proxied copy plan and the counting wrapper around the outbound.
  bool proxied;
  // This and write_size are used only by the proxied plan, so the plain row leaves them at 0.
  std::size_t read_size;
  std::size_t write_size;
};

class LoopbackCopy : public ::testing::TestWithParam<LoopbackCase> {};

// The two directions differ in seed and in length (4 MiB up, 3 MiB down), so bytes sent the wrong
// way could not pass for the right ones.
struct Transfer {
  base::Bytes up = random_bytes(4 << 20, 1);
  base::Bytes down = random_bytes(3 << 20, 2);
  base::Bytes up_seen;
  base::Bytes down_seen;
};

// The server sends the first half of its data at once, so both directions
// run together, and the rest only after the client's end of stream reached
// it: the client's half-close must travel on while the other direction
// keeps copying, and the server's must then end the client's stream.
asio::awaitable<void> serve(tcp::socket& server, Transfer& t) {
  const base::ByteSpan down(t.down);
  // 3 MiB is 3145728 bytes, so 1572864 go out before the client's end is awaited and as many after
  // it.
  const std::size_t half = down.size() / 2;
  co_await asio::async_write(server, asio::buffer(down.data(), half), asio::use_awaitable);
  // Returns only once the client's half-close has come through the copy. If the copy held that
  // back, the second half would never be sent.
  t.up_seen = co_await read_to_end(server);
  co_await write_and_close(server, down.subspan(half));
}

asio::awaitable<void> use_client(tcp::socket& client, Transfer& t) {
  auto ex = co_await asio::this_coro::executor;
  const base::ByteSpan up(t.up);
  // Writing and reading must overlap. The server sends its first half before it reads anything, so
  // a client that wrote all 4 MiB first could fill the socket buffers and leave both ends stuck.
  auto [order, write_failed, read_failed, got] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, write_and_close(client, up), asio::deferred),
          asio::co_spawn(ex, read_to_end(client), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (write_failed) std::rethrow_exception(write_failed);
  if (read_failed) std::rethrow_exception(read_failed);
  t.down_seen = std::move(got);
}

// The bytes pass from client through client_side and outbound to server, and back the same way.
TEST_P(LoopbackCopy, CarriesEveryByteAndEachHalfClose) {
  const LoopbackCase& c = GetParam();
  base::ManualClock clock;  // never moved: the client's data must win
  auto counters = std::make_shared<app::TrafficCounters>();
  Transfer t;
  // Starts as an error, so a run that never stores the copy's result cannot pass.
  base::IoResult<void> result = std::unexpected(base::IoError(base::IoKind::Other));
  run_async([&]() -> asio::awaitable<void> {
    auto [client, relay_client] = co_await testing::tcp_pair();
    auto [relay_outbound, server] = co_await testing::tcp_pair();
    relay::TcpStream client_side(std::move(relay_client));
    std::unique_ptr<base::ByteStream> outbound =
        std::make_unique<relay::TcpStream>(std::move(relay_outbound));
    // The wrapper sits on the outbound side, so tx counts what the client sent and rx what the
    // server sent.
    if (c.proxied) outbound = std::make_unique<CountedStream>(std::move(outbound), counters);
    const CopyPlan plan =
        c.proxied ? CopyPlan::proxied(c.read_size, c.write_size, clock) : CopyPlan::plain();
    auto ex = co_await asio::this_coro::executor;
    // All three are waited for before the streams go out of scope, because the copy holds
    // references to them.
    auto [order, e1, r, e2, e3] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, relay_bidirectional(client_side, *outbound, plan), asio::deferred),
            asio::co_spawn(ex, use_client(client, t), asio::deferred),
            asio::co_spawn(ex, serve(server, t), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The first exception found, in the order copy, client, server, is the one thrown on.
    for (auto& e : {e1, e2, e3})
      if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  EXPECT_TRUE(result) << result.error().debug();
  // Checked apart from the contents, so that a failure shows how many bytes are missing.
  EXPECT_EQ(t.up_seen.size(), t.up.size());
  EXPECT_TRUE(t.up_seen == t.up);
  EXPECT_EQ(t.down_seen.size(), t.down.size());
  EXPECT_TRUE(t.down_seen == t.down);
  if (c.proxied) {
    EXPECT_EQ(counters->tx.load(), t.up.size());
    EXPECT_EQ(counters->rx.load(), t.down.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopbackCopy,
                         ::testing::Values(LoopbackCase{"plain", false, 0, 0},
                                           LoopbackCase{"proxied_aead", true, 16399, 16383},
                                           LoopbackCase{"proxied_small", true, 4096, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Flushing ------------------------------------------------------------

// A layer that keeps what it is given until it is flushed, as a TLS or
// framing layer may.
class HoldingStream final : public base::ByteStream {
 public:
  explicit HoldingStream(tcp::socket socket) : inner_(std::move(socket)) {}

  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override {
    return inner_.read_some(buf);
  }
  // Reports everything as taken although nothing has reached the socket yet. A copy that trusts
  // this count and skips the flush leaves its peer waiting.
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    held_.insert(held_.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<base::IoResult<void>> flush() override {
    // The held bytes are taken out before the write starts, so a second flush does not send them
    // again. The local copy stays alive in the coroutine until write_all is done.
    const base::Bytes out = std::exchange(held_, {});
    co_return co_await base::write_all(inner_, out);
  }
  // Does not flush: bytes still in held_ are not sent by it, so a caller has to flush first.
  asio::awaitable<base::IoResult<void>> shutdown() override { return inner_.shutdown(); }

 private:
  relay::TcpStream inner_;
  base::Bytes held_;
};

// The client sends a request and then waits for the answer with its side
// still open: the request must be flushed out before the copy waits for more.
TEST(Flush, HeldBytesGoOutBeforeTheCopyWaits) {
  base::IoResult<void> result = std::unexpected(base::IoError(base::IoKind::Other));
  base::Bytes client_saw;
  run_async([&]() -> asio::awaitable<void> {
    auto [client, relay_client] = co_await testing::tcp_pair();
    auto [relay_outbound, server] = co_await testing::tcp_pair();
    relay::TcpStream client_side(std::move(relay_client));
    HoldingStream outbound(std::move(relay_outbound));
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, since the steps below play client and server one after the
    // other while the copy runs.
    auto relay = base::spawn(ex, relay_bidirectional(client_side, outbound, CopyPlan::plain()));
    // The string_view leaves out the closing null that a plain literal would add, so exactly 4
    // bytes are sent.
    co_await asio::async_write(client, asio::buffer(std::string_view("ping")), asio::use_awaitable);
    std::string request(4, '\0');
    base::SteadyClock clock;  // turns a copy that holds the bytes into a failure, not a hang
    auto got = co_await base::with_timeout(
        clock, 10s, asio::async_read(server, asio::buffer(request), asio::use_awaitable));
    EXPECT_TRUE(got) << "the request stayed in the outbound's layer";
    EXPECT_EQ(request, "ping");
    const base::Bytes pong = text_bytes("pong");
    // The server ends first and the client only after it has read everything. The copy finishes
    // once both directions have ended, so a join before the client's shutdown would wait for ever.
    co_await write_and_close(server, pong);
    client_saw = co_await read_to_end(client);
    client.shutdown(tcp::socket::shutdown_send);
    auto joined = co_await relay.join();
    EXPECT_TRUE(joined);
    // Two layers: joined tells whether the task ran to its end, and the value inside it is the
    // copy's own result.
    if (joined) result = std::move(*joined);
  });
  EXPECT_TRUE(result) << result.error().debug();
  EXPECT_EQ(test::to_hex(client_saw), test::to_hex(text_bytes("pong")));
}

// --- The first-data wait, seen from the outbound --------------------------

struct FirstDataCase {
  const char* name;
  bool proxied;
  const char* client_first;  // sent before anything else; empty: silent
  bool let_wait_pass;        // moves the clock 500 ms once the wait began
  // The calls the outbound must see, in this order.
  std::vector<script::Step> outbound;
};

class FirstData : public ::testing::TestWithParam<FirstDataCase> {};

// After the first data the outbound sends "hello" and ends; the client must
// see both before it answers "bye" and ends too.
std::vector<script::Step> then_hello_bye(std::vector<script::Step> first) {
  // These four steps follow whatever the row puts first, so a row only spells out the first write,
  // or nothing when none may be made.
  first.push_back(script::Read{text_bytes("hello")});
  first.push_back(script::Eof{});
  first.push_back(script::Write{text_bytes("bye")});
  first.push_back(script::Shutdown{});
  return first;
}

TEST_P(FirstData, DecidesTheFirstWrite) {
  const FirstDataCase& c = GetParam();
  base::ManualClock clock;
  auto counters = std::make_shared<app::TrafficCounters>();
  auto scripted = std::make_unique<ScriptedStream>(c.outbound, ScriptedStream::Options{true});
  // Taken now because the stream itself is moved into the counting wrapper on the next line.
  auto script = scripted->script();
  CountedStream outbound(std::move(scripted), counters);
  base::IoResult<void> result = std::unexpected(base::IoError(base::IoKind::Other));
  base::Bytes client_saw;
  run_async([&]() -> asio::awaitable<void> {
    auto [client, relay_client] = co_await testing::tcp_pair();
    relay::TcpStream client_side(std::move(relay_client));
    const CopyPlan plan = c.proxied ? CopyPlan::proxied(0, 0, clock) : CopyPlan::plain();
    auto ex = co_await asio::this_coro::executor;
    auto relay = base::spawn(ex, relay_bidirectional(client_side, outbound, plan));
    const std::string first = c.client_first;
    if (!first.empty())
      co_await asio::async_write(client, asio::buffer(first), asio::use_awaitable);
    if (c.let_wait_pass) {
      // The copy must already be asleep on the clock. If the 500 ms passed before its wait began,
      // the wait would start from the later time, and nothing would move the clock again.
      co_await clock.wait_for_sleepers(1);
      clock.advance(500ms);
    }
    // Returns only after "hello" and the outbound's end have both reached the client, which is why
    // "bye" comes after the end in the script.
    client_saw = co_await read_to_end(client);
    const base::Bytes bye = text_bytes("bye");
    co_await write_and_close(client, bye);
    auto joined = co_await relay.join();
    EXPECT_TRUE(joined);
    if (joined) result = std::move(*joined);
  });
  EXPECT_TRUE(result) << result.error().debug();
  // Also shows that the last steps happened: "bye" was written and the outbound was shut down.
  EXPECT_TRUE(script->finished()) << script->unplayed();
  EXPECT_EQ(test::to_hex(client_saw), test::to_hex(text_bytes("hello")));
  EXPECT_EQ(counters->rx.load(), 5u);
  // The 3 is "bye". A silent client gives 0 + 3 = 3, as the empty write adds nothing, and one that
  // sends "hi" gives 2 + 3 = 5.
  EXPECT_EQ(counters->tx.load(), std::string_view(c.client_first).size() + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstData,
    ::testing::Values(FirstDataCase{"silent_client_gets_one_empty_write", true, "", true,
                                    then_hello_bye({script::Write{}})},
                      FirstDataCase{"data_in_time_is_the_first_write", true, "hi", false,
                                    then_hello_bye({script::Write{text_bytes("hi")}})},
                      // Plain: the outbound's "hello" reaches the silent client while the
                      // clock stands still, and no empty write is made.
                      FirstDataCase{"plain_copy_does_not_wait", false, "", false,
                                    then_hello_bye({})}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock is never moved, so it is the client's end, not the timer, that finishes the first-data
// wait.
TEST(FirstData, ClientEndingFirstIsSuccessWithNothingWritten) {
  base::ManualClock clock;
  ScriptedStream client({script::Eof{}});
  ScriptedStream outbound({});  // any write or shutdown fails the test
  base::IoResult<void> result = std::unexpected(base::IoError(base::IoKind::Other));
  run_async([&]() -> asio::awaitable<void> {
    result = co_await relay_bidirectional(client, outbound, CopyPlan::proxied(0, 0, clock));
  });
  EXPECT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(client.script()->finished());
}

// --- Errors ----------------------------------------------------------------

// Aborting the task that copies ends both directions while both wait, and
// nothing of the copy outlives it: the streams can go at once.
TEST(CopyCancel, AbortEndsBothWaitingDirections) {
  run_async([&]() -> asio::awaitable<void> {
    auto [client, relay_client] = co_await testing::tcp_pair();
    auto [server, relay_server] = co_await testing::tcp_pair();
    // Held by pointer so that the test can destroy the streams at a chosen moment, while the far
    // sockets are still open.
    auto client_side = std::make_unique<relay::TcpStream>(std::move(relay_client));
    auto server_side = std::make_unique<relay::TcpStream>(std::move(relay_server));
    auto ex = co_await asio::this_coro::executor;
    auto relay =
        base::spawn(ex, relay_bidirectional(*client_side, *server_side, CopyPlan::plain()));
    // A round trip each way: both directions are running and then wait.
    co_await asio::async_write(client, asio::buffer("up", 2), asio::use_awaitable);
    // Used for both reads. The contents are not compared; two bytes arriving is enough to show
    // that the direction works.
    char got[2];
    co_await asio::async_read(server, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(server, asio::buffer("dn", 2), asio::use_awaitable);
    co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
    relay.abort();
    // The abort only asks for the end; the join waits for it. The streams may be destroyed only
    // after this, as the copy refers to them.
    auto joined = co_await relay.join();
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
    // Had a direction outlived the copy, it would use freed streams here.
    client_side.reset();
    // With the relay's two sockets gone, both far ends get an end of stream.
    server_side.reset();
    // Everything sent earlier was already read, so a clean end with no bytes is expected on both
    // sides.
    const base::Bytes client_rest = co_await read_to_end(client);
    const base::Bytes server_rest = co_await read_to_end(server);
    EXPECT_TRUE(client_rest.empty());
    EXPECT_TRUE(server_rest.empty());
  });
}

struct ErrorCase {
  const char* name;
  bool proxied;
  const char* client_sends;
  // As in the first-data rows, moves the clock by 500 ms once the copy sleeps, which brings on the
  // empty first write.
  bool let_wait_pass;
  std::vector<script::Step> outbound;
  // The kind the copy must return.
  base::IoKind kind;
  const char* text;  // the error's own text; nullptr: none
};

class CopyError : public ::testing::TestWithParam<ErrorCase> {};

// The client stays open and otherwise silent, so a copy that does not end
// the other direction on the first error hangs.
TEST_P(CopyError, EndsBothDirections) {
  const ErrorCase& c = GetParam();
  base::ManualClock clock;
  ScriptedStream outbound(c.outbound, ScriptedStream::Options{true});
  // Starts as success, the reverse of the tests above, because here a result that is never stored
  // has to fail.
  base::IoResult<void> result;
  run_async([&]() -> asio::awaitable<void> {
    auto [client, relay_client] = co_await testing::tcp_pair();
    relay::TcpStream client_side(std::move(relay_client));
    const CopyPlan plan = c.proxied ? CopyPlan::proxied(0, 0, clock) : CopyPlan::plain();
    auto ex = co_await asio::this_coro::executor;
    auto relay = base::spawn(ex, relay_bidirectional(client_side, outbound, plan));
    const std::string sends = c.client_sends;
    if (!sends.empty())
      co_await asio::async_write(client, asio::buffer(sends), asio::use_awaitable);
    if (c.let_wait_pass) {
      // Waits for the sleeper first, or the step in time would be lost on a copy that has not
      // begun to wait.
      co_await clock.wait_for_sleepers(1);
      clock.advance(500ms);
    }
    auto joined = co_await relay.join();
    // A stream error comes back as the copy's value; the task itself still ends normally, neither
    // cancelled nor thrown out of.
    EXPECT_TRUE(joined);
    if (joined) result = std::move(*joined);
  });
  // Stops the test here on success, since the checks below read the error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
  if (c.text) {
    // Has to stop the test on null, because the next line dereferences the pointer.
    ASSERT_NE(result.error().custom_text(), nullptr);
    EXPECT_EQ(*result.error().custom_text(), c.text);
  } else {
    EXPECT_EQ(result.error().custom_text(), nullptr) << result.error().debug();
  }
}

// Two rows let the outbound take 0 of the 3 bytes of "abc". Both must give WriteZero, but only the
// plain copy's write loop adds a text; the proxied copy's first write gives the bare kind. In the
// last row the client sends nothing, so it is the empty write after the wait that meets the
// refusal, and its error must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyError,
    ::testing::Values(ErrorCase{"outbound_read_fails_while_client_idle",
                                false,
                                "",
                                false,
                                {script::ReadError{base::IoError(base::IoKind::ConnectionReset)}},
                                base::IoKind::ConnectionReset,
                                nullptr},
                      ErrorCase{"outbound_write_fails_while_its_read_waits",
                                false,
                                "abc",
                                false,
                                // the last step keeps the outbound's read waiting
                                {script::WriteError{base::IoError(base::IoKind::BrokenPipe)},
                                 script::Write{text_bytes("unreached")}},
                                base::IoKind::BrokenPipe,
                                nullptr},
                      ErrorCase{"copy_write_takes_nothing",
                                false,
                                "abc",
                                false,
                                {script::Write{text_bytes("abc"), 0}},
                                base::IoKind::WriteZero,
                                "write zero byte into writer"},
                      ErrorCase{"first_write_takes_nothing",
                                true,
                                "abc",
                                false,
                                {script::Write{text_bytes("abc"), 0}},
                                base::IoKind::WriteZero,
                                nullptr},
                      ErrorCase{
                          "empty_first_write_fails",
                          true,
                          "",
                          true,
                          {script::WriteError{base::IoError(base::IoKind::ConnectionRefused)}},
                          base::IoKind::ConnectionRefused,
                          nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnix::core::proxy
