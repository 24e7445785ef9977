// The session and its streams against a peer in the test that reads and
// writes raw frames over a socket pair; time on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/relay/tarmux/tarmux_session.hpp"
#include "tarmux_peer.hpp"
#include "test_support/hex.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::core::tarmux {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::RawPeer;
using namespace std::chrono_literals;

// Both ends of one connection and the clock between them: the session sleeps on this clock, so
// timeouts pass when a test advances it, not with real time.
struct Setup {
  std::shared_ptr<base::ManualClock> clock;
  TarmuxSessionRef session;
  RawPeer peer;
};

// Builds the pair in the order the parts need: transport, clock, session, then its tasks on the
// caller's executor. A refused config throws, because gtest's ASSERT macros return with a plain
// return, which a coroutine does not allow.
asio::awaitable<Setup> start(TarmuxSessionConfig config = {}) {
  auto [transport, peer] = co_await testing::socket_pair();
  auto clock = std::make_shared<base::ManualClock>();
  auto made = new_tarmux_session(std::move(transport), config, clock);
  if (!made) throw std::runtime_error(made.error().display());
  auto ex = co_await asio::this_coro::executor;
  auto session = spawn_tarmux_session(ex, std::move(*made));
  co_return Setup{std::move(clock), std::move(session), std::move(peer)};
}

// Throws on failure for the same reason as start, so tests that expect an error call
// open_tarmux_stream directly.
asio::awaitable<TarmuxStream> open(const TarmuxSessionRef& session) {
  auto stream = co_await open_tarmux_stream(session);
  if (!stream) throw std::runtime_error(stream.error().display());
  co_return std::move(*stream);
}

FrameHeader frame_header(FrameType type, std::uint16_t flags, std::uint32_t id,
                         std::uint32_t length) {
  return FrameHeader{kFrameVersion, type, flags, id, length};
}

// Drops the bodies but keeps the order, so one comparison checks which frames came, how many and
// in what sequence.
std::vector<FrameHeader> headers(const std::vector<Frame>& frames) {
  std::vector<FrameHeader> out;
  for (const auto& f : frames)
    out.push_back(f.header);
  return out;
}

// Waits until exactly n bytes came. A stream that ends or fails earlier throws, so a short read
// cannot pass as a full one.
asio::awaitable<base::Bytes> read_n(TarmuxStream& stream, std::size_t n) {
  base::Bytes out(n);
  auto ok = co_await base::read_exact(stream, out);
  if (!ok) throw std::runtime_error(ok.error().display());
  co_return out;
}

// Reads data frames of one stream until `total` body bytes came.
asio::awaitable<base::Bytes> peer_data(RawPeer& peer, std::size_t total) {
  base::Bytes out;
  while (out.size() < total) {
    auto frame = co_await peer.read_frame();
    if (!frame) throw std::runtime_error("connection ended");
    // Window updates and other control frames are skipped. The stream id is not looked at, so one
    // stream at most may be sending while this runs.
    if (frame->header.type != FrameType::Data) continue;
    // Whole frames are taken, so the result could pass total if a frame crossed it. Callers pick
    // totals at which the sender has to stop, such as the end of its window.
    out.insert(out.end(), frame->body.begin(), frame->body.end());
  }
  co_return out;
}

TEST(TarmuxSession, StreamsOpenExchangeAndClose) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto one = co_await open(s.session);
    auto three = co_await open(s.session);
    // This side issues odd ids, counting up by two; the streams the peer opens in these tests have
    // even ones.
    EXPECT_EQ(one.id(), 1u);
    EXPECT_EQ(three.id(), 3u);
    EXPECT_EQ(s.session->open_streams(), 2u);
    EXPECT_EQ(s.session->streams_opened(), 2u);
    // Each new stream announces itself with SYN and no extra window.
    auto opened = co_await s.peer.fence();
    EXPECT_EQ(headers(*opened),
              (std::vector{frame_header(FrameType::WindowUpdate, kFlagSyn, 1, 0),
                           frame_header(FrameType::WindowUpdate, kFlagSyn, 3, 0)}));

    // Data both ways; the first data frame carries no flag.
    auto written = co_await base::write_all(one, base::as_bytes("hello"));
    EXPECT_TRUE(written);
    auto frame = co_await s.peer.read_frame();
    // The SYN already went out with the window update, so it is not repeated here. The length is
    // the 5 bytes of the text.
    EXPECT_EQ(frame->header, frame_header(FrameType::Data, 0, 1, 5));
    EXPECT_EQ(frame->body, test::text_bytes("hello"));
    co_await s.peer.write(data_frame(1, kFlagAck, test::text_bytes("world")));
    EXPECT_EQ(co_await read_n(one, 5), test::text_bytes("world"));
    EXPECT_EQ(one.state(), StreamState::Established);

    // Our FIN; writes fail after it; the peer's FIN closes the stream.
    auto shut = co_await one.shutdown();
    EXPECT_TRUE(shut);
    EXPECT_EQ(one.state(), StreamState::LocalClosing);
    auto late = co_await one.write_some(base::as_bytes("x"));
    // On success there is no error to inspect, so the test records the failure and leaves. This
    // pattern stands in for ASSERT_FALSE, which does not compile in a coroutine.
    if (late) {
      ADD_FAILURE() << "late succeeded";
      co_return;
    }
    EXPECT_EQ(late.error().kind(), base::IoKind::BrokenPipe);
    EXPECT_EQ(late.error().display(), "The local is closed and data cannot be written.");
    co_await s.peer.write(window_update_frame(1, kFlagFin, 0));
    std::array<std::uint8_t, 4> buf{};
    auto end = co_await one.read_some(buf);
    // value_or(99) turns an error into 99, so just a clean end of stream, 0 bytes read, passes.
    // The same form is used in the tests below.
    EXPECT_EQ(end.value_or(99), 0u);
    EXPECT_EQ(one.state(), StreamState::Closed);

    // A stream closed both ways goes without a reset; an open one is reset,
    // and frames for a stream that is gone are dropped.
    {
      auto gone = std::move(one);
      auto dropped = std::move(three);
    }
    co_await s.peer.write(data_frame(1, 0, test::text_bytes("late")));
    // This is the first look at the wire since the greeting, so it also shows what must be absent:
    // the refused write of "x" sent no data frame, and the late data for stream 1 drew no answer.
    auto after = co_await s.peer.fence();
    // The FIN comes from the shutdown further up. Stream 1 adds nothing when it is dropped, as
    // both directions had ended; stream 3 was still open and sends RST.
    EXPECT_EQ(headers(*after),
              (std::vector{frame_header(FrameType::WindowUpdate, kFlagFin, 1, 0),
                           frame_header(FrameType::WindowUpdate, kFlagRst, 3, 0)}));
    EXPECT_EQ(s.session->open_streams(), 0u);
  });
}

TEST(TarmuxSession, SendWindowStopsWritesUntilUpdated) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto stream = co_await open(s.session);
    // 300000 bytes are 37856 more than the initial window of 262144, so one grant is needed to
    // finish.
    const base::Bytes data = test::random_bytes(300000);
    auto ex = co_await asio::this_coro::executor;
    // The writer runs in a task of its own; it must stop at the window.
    auto writer = base::spawn(ex, base::write_all(stream, data));
    auto first = co_await peer_data(s.peer, kInitialStreamWindow);
    EXPECT_EQ(first.size(), kInitialStreamWindow);
    // The fence gives a late frame the chance to show up: no frame and an unfinished writer
    // together mean that the remaining 37856 bytes are held back, not merely slow.
    auto more = co_await s.peer.fence();
    EXPECT_TRUE(more->empty());
    EXPECT_FALSE(writer.is_finished());

    // Grants more than the 37856 bytes left, so the writer must stop because its data ends, not
    // because the window does.
    co_await s.peer.write(window_update_frame(1, kFlagAck, 100000));
    auto rest = co_await peer_data(s.peer, data.size() - kInitialStreamWindow);
    auto done = co_await writer.join();
    EXPECT_TRUE(done && *done);
    first.insert(first.end(), rest.begin(), rest.end());
    // Comparing digests also covers order across the pause, and a mismatch prints two short
    // strings instead of 300000 bytes.
    EXPECT_EQ(test::sha256_hex(first), test::sha256_hex(data));
  });
}

TEST(TarmuxSession, ReceiveWindowUpdatesAndOverrun) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto stream = co_await open(s.session);
    // Takes the SYN off the wire, so that the fences below see nothing but window updates and the
    // go-away.
    co_await s.peer.fence();
    // 131071 bytes read: below half the window, no update yet.
    co_await s.peer.write(data_frame(1, kFlagAck, base::Bytes(131071, 1)));
    co_await read_n(stream, 131071);
    auto none = co_await s.peer.fence();
    EXPECT_TRUE(none->empty());
    // The 131072nd byte read sends an update of 131072.
    co_await s.peer.write(data_frame(1, 0, base::Bytes(1, 2)));
    co_await read_n(stream, 1);
    auto update = co_await s.peer.fence();
    // The update counts bytes the reader took, summed over both reads: 131071 + 1 = 131072, half
    // of 262144. With it the peer has a full window again.
    EXPECT_EQ(headers(*update), (std::vector{frame_header(FrameType::WindowUpdate, 0, 1, 131072)}));

    // The peer fills the whole window unread and sends one byte more: a
    // protocol error. The session goes away with code 1; the stream hands
    // out what arrived in the window, then fails.
    for (int i = 0; i < 4; ++i)
      co_await s.peer.write(data_frame(1, 0, base::Bytes(65536, 3)));
    co_await s.peer.write(data_frame(1, 0, base::Bytes(1, 4)));
    auto gone = co_await s.peer.fence();
    // Four frames of 65536 bytes use up exactly 262144, so the single byte after them is the
    // overrun. Code 1 is ProtocolError.
    EXPECT_EQ(headers(*gone), (std::vector{frame_header(FrameType::GoAway, 0, 0, 1)}));
    auto window = co_await read_n(stream, kInitialStreamWindow);
    // The byte 4 that broke the window is not handed out: what the reader gets is the 262144 bytes
    // of value 3 that were allowed.
    EXPECT_EQ(window, base::Bytes(kInitialStreamWindow, 3));
    std::array<std::uint8_t, 16> buf{};
    auto failed = co_await stream.read_some(buf);
    if (failed) {
      ADD_FAILURE() << "failed succeeded";
      co_return;
    }
    // The stream reports kind InvalidData here, while the plain conversion of the same error gives
    // Other.
    EXPECT_EQ(failed.error().kind(), base::IoKind::InvalidData);
    EXPECT_EQ(failed.error().display(), "Received window was exceeded");
  });
}

// A window above the initial one is granted with the SYN, and the peer may
// then fill all of it, in frames as large as the window.
TEST(TarmuxSession, LargerWindowIsGrantedAtOpen) {
  run_async([]() -> asio::awaitable<void> {
    TarmuxSessionConfig config;
    config.max_stream_window_size = 1 << 20;
    auto s = co_await start(config);
    auto stream = co_await open(s.session);
    auto opened = co_await s.peer.fence();
    // The peer assumes the initial 262144, so the SYN carries the difference: 1048576 - 262144 =
    // 786432. A window of the initial size gives 0, as in the tests above.
    EXPECT_EQ(
        headers(*opened),
        (std::vector{frame_header(FrameType::WindowUpdate, kFlagSyn, 1, (1 << 20) - 262144)}));
    // A body of 524288 bytes is twice the default window, so this also needs a decoder limit that
    // follows the configured window. Two such frames fill 1048576 exactly.
    co_await s.peer.write(data_frame(1, kFlagAck, base::Bytes(1 << 19, 1)));
    co_await s.peer.write(data_frame(1, 0, base::Bytes(1 << 19, 2)));
    auto got = co_await read_n(stream, 1 << 20);
    // The first and last byte come from different frames, which shows that both arrived and in
    // order.
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[(1 << 20) - 1], 2);
    EXPECT_FALSE(s.session->is_closed());
  });
}

TEST(TarmuxSession, PeerFinAndReset) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto finished = co_await open(s.session);
    auto reset = co_await open(s.session);
    co_await s.peer.fence();

    // After the peer's FIN, what came is still read, then the end; this side
    // may still write (and is still granted window).
    co_await s.peer.write(data_frame(1, kFlagAck | kFlagFin, test::text_bytes("bye")));
    EXPECT_EQ(co_await read_n(finished, 3), test::text_bytes("bye"));
    std::array<std::uint8_t, 8> buf{};
    auto end = co_await finished.read_some(buf);
    EXPECT_EQ(end.value_or(99), 0u);
    EXPECT_EQ(finished.state(), StreamState::RemoteClosing);
    // Ten bytes more than the initial window, so the write cannot finish without a grant that
    // arrives after the peer's FIN.
    const base::Bytes big(kInitialStreamWindow + 10, 5);
    auto ex = co_await asio::this_coro::executor;
    auto writer = base::spawn(ex, base::write_all(finished, big));
    co_await peer_data(s.peer, kInitialStreamWindow);
    co_await s.peer.write(window_update_frame(1, 0, 10));
    // If the FIN also froze the send window, the grant of 10 would have no effect and this read
    // would wait for bytes that do not come.
    co_await peer_data(s.peer, 10);
    auto wrote = co_await writer.join();
    EXPECT_TRUE(wrote && *wrote);

    // The peer's reset: reads fail with ConnectionReset, writes with BrokenPipe.
    co_await s.peer.write(window_update_frame(3, kFlagAck | kFlagRst, 0));
    auto read = co_await reset.read_some(buf);
    if (read) {
      ADD_FAILURE() << "read succeeded";
      co_return;
    }
    // A reset is told apart from a FIN: the read fails here, where stream 1 gave 0 bytes after its
    // FIN.
    EXPECT_EQ(read.error().kind(), base::IoKind::ConnectionReset);
    auto write = co_await reset.write_some(base::as_bytes("x"));
    if (write) {
      ADD_FAILURE() << "write succeeded";
      co_return;
    }
    EXPECT_EQ(write.error().kind(), base::IoKind::BrokenPipe);
  });
}

TEST(TarmuxSession, PeerStreamsAreRefused) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto ours = co_await open(s.session);
    co_await s.peer.fence();
    // A stream the peer opens is accepted and reset at once.
    co_await s.peer.write(window_update_frame(2, kFlagSyn, 0));
    // Nothing in the test accepts the stream; the session answers by itself, first with ACK and
    // then with RST as two separate frames.
    auto answer = co_await s.peer.fence();
    EXPECT_EQ(headers(*answer),
              (std::vector{frame_header(FrameType::WindowUpdate, kFlagAck, 2, 0),
                           frame_header(FrameType::WindowUpdate, kFlagRst, 2, 0)}));
    // After this side's go-away a new stream gets RST alone.
    auto shut = co_await s.session->shutdown();
    EXPECT_TRUE(shut);
    co_await s.peer.write(data_frame(4, kFlagSyn, test::text_bytes("x")));
    // The clock is not moved, so the session is still in its wait after the go-away and keeps
    // answering. The byte sent with the SYN is not delivered anywhere.
    auto refused = co_await s.peer.fence();
    EXPECT_EQ(headers(*refused),
              (std::vector{frame_header(FrameType::GoAway, 0, 0, 0),
                           frame_header(FrameType::WindowUpdate, kFlagRst, 4, 0)}));
  });
}

TEST(TarmuxSession, PeerStreamsBeyondTheTableAreRefused) {
  run_async([]() -> asio::awaitable<void> {
    TarmuxSessionConfig config;
    config.max_streams = 1;
    auto s = co_await start(config);
    // Fills the one place in the table. It must stay alive until the end of the test, as a dropped
    // stream would no longer count as open.
    auto ours = co_await open(s.session);
    co_await s.peer.fence();
    co_await s.peer.write(window_update_frame(2, kFlagSyn, 0));
    auto refused = co_await s.peer.fence();
    // With the table full, ACK and RST come in one frame; with room left they come as two.
    EXPECT_EQ(headers(*refused),
              (std::vector{frame_header(FrameType::WindowUpdate, kFlagAck | kFlagRst, 2, 0)}));
  });
}

TEST(TarmuxSession, SynForOurOwnStreamIsAProtocolError) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto ours = co_await open(s.session);
    co_await s.peer.fence();
    // Stream 1 was opened by this side and is still open, so a SYN for it cannot start a new
    // stream. The answer is a go-away for the whole session, not a reset of the stream.
    co_await s.peer.write(window_update_frame(1, kFlagSyn, 0));
    auto gone = co_await s.peer.fence();
    EXPECT_EQ(headers(*gone), (std::vector{frame_header(FrameType::GoAway, 0, 0, 1)}));
  });
}

TEST(TarmuxSession, KeepaliveTimesOutOnASilentPeer) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    // First ping one interval after creation, then one per interval; a ping
    // exactly 30 s old does not end the session, older does.
    for (std::uint32_t n = 1; n <= 2; ++n) {
      // The session must be asleep on the clock before time moves. A sleep that began after the
      // advance would count from the later time, and the ping expected below would not come.
      co_await s.clock->wait_for_sleepers(1);
      s.clock->advance(30s);
      auto ping = co_await s.peer.read_frame();
      // The ping's number travels in the length field and counts up from 1; the stream id is 0
      // because a ping belongs to the connection.
      EXPECT_EQ(ping->header, frame_header(FrameType::Ping, kFlagSyn, 0, n));
    }
    // The time is now 60 s. Ping 1 went out at 30 s and is exactly 30 s old, which is still
    // allowed.
    EXPECT_FALSE(s.session->is_closed());
    co_await s.clock->wait_for_sleepers(1);
    // At 90 s ping 1 is 60 s old and unanswered, which is over the limit.
    s.clock->advance(30s);
    auto rest = co_await s.peer.until_closed();
    // The connection ends without a third ping and without a go-away frame.
    EXPECT_TRUE(rest.empty());
    // Wait for the session itself, not just its socket, so that the open below meets a finished
    // session.
    co_await s.session->wait_closed();
    auto late = co_await open_tarmux_stream(s.session);
    if (late) {
      ADD_FAILURE() << "late succeeded";
      co_return;
    }
    EXPECT_EQ(late.error().display(), "Session shutdown");
  });
}

TEST(TarmuxSession, AnsweredPingsKeepTheSession) {
  run_async([]() -> asio::awaitable<void> {
    TarmuxSessionConfig config;
    config.keepalive_interval = 5s;
    auto s = co_await start(config);
    // Ten rounds of 5 s make 50 s, well past the point where an unanswered ping would end the
    // session, so it is the answers that keep it alive.
    for (int i = 0; i < 10; ++i) {
      co_await s.clock->wait_for_sleepers(1);
      s.clock->advance(5s);
      auto ping = co_await s.peer.read_frame();
      EXPECT_EQ(ping->header.flags, kFlagSyn);
      // The answer returns the ping's own number, which is how the session can match it to its
      // request.
      co_await s.peer.write(ping_frame(kFlagAck, ping->header.length));
    }
    // A ping with SYN and ACK is a request: it is answered.
    co_await s.peer.write(ping_frame(kFlagSyn | kFlagAck, 77));
    auto pong = co_await s.peer.read_frame();
    // The answer carries ACK alone and repeats the number 77; a copy of the SYN would ask the peer
    // for another answer.
    EXPECT_EQ(pong->header, frame_header(FrameType::Ping, kFlagAck, 0, 77));
    EXPECT_FALSE(s.session->is_closed());
  });
}

TEST(TarmuxSession, LocalGoAwayWritesQueuedFramesThenEndsAfterTheWait) {
  run_async([]() -> asio::awaitable<void> {
    TarmuxSessionConfig config;
    // Without keepalive no pings mix with the frames compared below, and the sleeper waited for
    // later is the go-away wait.
    config.keepalive_enabled = false;
    config.keepalive_interval = 0s;
    auto s = co_await start(config);
    auto stream = co_await open(s.session);
    // Written before the go-away: goes out ahead of it.
    auto written = co_await base::write_all(stream, base::as_bytes("queued"));
    EXPECT_TRUE(written);
    EXPECT_FALSE(s.session->going_away());
    auto shut = co_await s.session->shutdown();
    EXPECT_TRUE(shut);
    // Going away and closed are separate states: the flag is set at once, while is_closed stays
    // false until the wait is over.
    EXPECT_TRUE(s.session->going_away());
    std::vector<Frame> frames;
    // Reads up to the go-away and keeps what came before it, so the comparison also checks that
    // the queued data was not overtaken.
    while (frames.empty() || frames.back().header.type != FrameType::GoAway)
      frames.push_back(*co_await s.peer.read_frame());
    EXPECT_EQ(headers(frames), (std::vector{frame_header(FrameType::WindowUpdate, kFlagSyn, 1, 0),
                                            frame_header(FrameType::Data, 0, 1, 6),
                                            frame_header(FrameType::GoAway, 0, 0, 0)}));
    // Streams still work until the peer answers or the wait runs out.
    co_await s.peer.write(data_frame(1, kFlagAck, test::text_bytes("still")));
    EXPECT_EQ(co_await read_n(stream, 5), test::text_bytes("still"));
    co_await s.clock->wait_for_sleepers(1);
    // One second short of the 10 s wait. The fence that follows needs a working connection, so it
    // shows that the session did not end early.
    s.clock->advance(9s);
    auto alive = co_await s.peer.fence();
    EXPECT_TRUE(alive);
    EXPECT_FALSE(s.session->is_closed());
    co_await s.clock->wait_for_sleepers(1);
    // 9 s + 1 s = 10 s: the wait is over and the session ends although the peer never answered the
    // go-away.
    s.clock->advance(1s);
    co_await s.peer.until_closed();
    co_await s.session->wait_closed();
    // The stream sees the end; its writes fail.
    std::array<std::uint8_t, 8> buf{};
    // A session that ended by its own go-away gives the reader a clean end, not an error.
    auto end = co_await stream.read_some(buf);
    EXPECT_EQ(end.value_or(99), 0u);
    auto write = co_await stream.write_some(base::as_bytes("x"));
    if (write) {
      ADD_FAILURE() << "write succeeded";
      co_return;
    }
    EXPECT_EQ(write.error().kind(), base::IoKind::BrokenPipe);
  });
}

TEST(TarmuxSession, PeerGoAwayIsAnsweredAndEndsTheSession) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto stream = co_await open(s.session);
    co_await s.peer.fence();
    // The peer gives an error code, yet the session ends in an orderly way: its own answer below
    // carries code 0.
    co_await s.peer.write(go_away_frame(GoAwayCode::ProtocolError));
    // No time is advanced in this test, so the session must end at once and not after the 10 s
    // wait that its own go-away starts.
    auto rest = co_await s.peer.until_closed();
    EXPECT_EQ(headers(rest), (std::vector{frame_header(FrameType::GoAway, 0, 0, 0)}));
    EXPECT_TRUE(s.session->going_away());
    co_await s.session->wait_closed();
    auto late = co_await open_tarmux_stream(s.session);
    if (late) {
      ADD_FAILURE() << "late succeeded";
      co_return;
    }
    EXPECT_EQ(late.error().display(), "Session shutdown");
  });
}

TEST(TarmuxSession, ConnectionFaultsEndTheSession) {
  struct Case {
    std::string name;
    base::Bytes bytes;  // sent before the peer closes (or not)
    bool close;
  };
  // The first row is a whole frame, an answer to a ping that was not sent, so the close after it
  // is what ends the session. The rows without a close must end it by their bytes alone: version
  // 63 instead of 62, and a length of 0x00040001 = 262145, one above the window.
  const std::vector<Case> cases = {
      {"end on a frame boundary", test::hex("62 02 0002 00000000 00000009"), true},
      {"end inside a frame", test::hex("62 00 0000 00000001 00000010 aabb"), true},
      {"end inside a header", test::hex("62 00 00"), true},
      {"bad version", test::hex("63 00 0000 00000001 00000000"), false},
      {"data longer than the window", test::hex("62 00 0000 00000001 00040001"), false},
  };
  for (const auto& c : cases) {
    // The case is passed as a parameter because a coroutine lambda keeps its captures in the
    // closure object and not in its own frame.
    run_async([](const Case& c) -> asio::awaitable<void> {
      auto s = co_await start();
      auto stream = co_await open(s.session);
      co_await s.peer.write_bytes(c.bytes);
      // Closes the peer's sending side alone, so the session reads the end of input while its own
      // writes still have somewhere to go.
      if (c.close) s.peer.socket().shutdown(testing::UnixSocket::shutdown_send);
      co_await s.session->wait_closed();
      std::array<std::uint8_t, 8> buf{};
      auto end = co_await stream.read_some(buf);
      // The stream sees a clean end in each row, even after a bad frame. This differs from the
      // window overrun above, where the stream itself got the error.
      EXPECT_EQ(end.value_or(99), 0u) << c.name;
    }(c));
  }
}

// The far end of the many-streams test: echoes every stream's data on the
// same stream within the window this side grants, grants back at once what
// it received, and ends a stream after this side ended it.
asio::awaitable<void> echo_peer(RawPeer& peer) {
  struct Echo {
    // What this peer may still send on the stream. It has 64 bits, so adding 32-bit increments
    // does not wrap in practice.
    std::uint64_t window = kInitialStreamWindow;
    base::Bytes pending;
    // Remembered, because the FIN may arrive while pending still waits for window; the answer must
    // come after the last echoed byte.
    bool fin = false;
  };
  std::map<std::uint32_t, Echo> streams;
  while (auto frame = co_await peer.read_frame()) {
    const auto& h = frame->header;
    if (h.type == FrameType::Ping) {
      // Only requests are answered. Replying to a plain ACK would send an answer nobody asked for.
      if (h.flags & kFlagSyn) co_await peer.write(ping_frame(kFlagAck, h.length));
      continue;
    }
    if (h.type == FrameType::GoAway) break;
    // The first frame of an id creates its entry with the initial window. A late window update for
    // an erased id makes a new entry too, but with nothing pending and no FIN it sends nothing.
    auto& e = streams[h.stream_id];
    if (h.flags & kFlagSyn) co_await peer.write(window_update_frame(h.stream_id, kFlagAck, 0));
    if (h.flags & kFlagRst) {
      streams.erase(h.stream_id);
      continue;
    }
    // The length of the opening SYN counts as well, so a window larger than the initial one is
    // included from the start.
    if (h.type == FrameType::WindowUpdate) e.window += h.length;
    if (h.type == FrameType::Data && h.length > 0) {
      e.pending.insert(e.pending.end(), frame->body.begin(), frame->body.end());
      // Grants back on receipt, before the echo is sent, so the client's writes do not depend on
      // how fast it reads its own echo.
      co_await peer.write(window_update_frame(h.stream_id, 0, h.length));
    }
    if (h.flags & kFlagFin) e.fin = true;
    // Sends as far as the window allows. With 45000 bytes pending and a window of 30000 it sends
    // 20000, then 10000, and keeps 15000 until a window update brings the loop back here.
    while (!e.pending.empty() && e.window > 0) {
      const std::size_t n = std::min<std::size_t>({e.pending.size(), e.window, 20000});
      co_await peer.write(
          data_frame(h.stream_id, 0, base::Bytes(e.pending.begin(), e.pending.begin() + n)));
      e.pending.erase(e.pending.begin(), e.pending.begin() + n);
      e.window -= n;
    }
    // Checked after each frame that gets this far, so a FIN held back by pending data is answered
    // once a later window update drains it.
    if (e.fin && e.pending.empty()) {
      co_await peer.write(window_update_frame(h.stream_id, kFlagFin, 0));
      streams.erase(h.stream_id);
    }
  }
}

// Takes the data by value, since the task may outlive the caller's expression, but the stream by
// reference, so the stream has to outlive the task. A failed write is returned as it is, with no
// FIN after it.
asio::awaitable<base::IoResult<void>> send_and_finish(TarmuxStream& stream, base::Bytes data) {
  auto written = co_await base::write_all(stream, data);
  if (!written) co_return written;
  co_return co_await stream.shutdown();
}

asio::awaitable<bool> echo_one(TarmuxSessionRef session, std::size_t size) {
  auto stream = co_await open(session);
  const base::Bytes data = test::random_bytes(size);
  auto ex = co_await asio::this_coro::executor;
  // Writing runs in its own task, so both directions of the stream are in use at once and the
  // peer's window is refilled by reads while data still goes out.
  auto writer = base::spawn(ex, send_and_finish(stream, data));
  base::Bytes echoed;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto readable = co_await stream.wait_readable();
    // An error ends the loop like a normal end does. Nothing is lost by that: a cut-off echo fails
    // the digest comparison below.
    if (!readable) break;
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    echoed.insert(echoed.end(), buf.begin(), buf.begin() + *n);
  }
  // The writer refers to the local stream, so it must finish before this coroutine returns and
  // destroys it.
  auto wrote = co_await writer.join();
  // Three things must hold, checked in order: the task was joined, its write and shutdown
  // succeeded, and the echo equals what was sent.
  co_return wrote&&* wrote&& test::sha256_hex(echoed) == test::sha256_hex(data);
}

TEST(TarmuxSession, ManyConcurrentStreamsEchoIntact) {
  run_async([]() -> asio::awaitable<void> {
    auto s = co_await start();
    auto ex = co_await asio::this_coro::executor;
    auto peer = base::spawn(ex, echo_peer(s.peer));
    std::vector<base::Task<bool>> clients;
    // Sizes run from 1000 to 1000 + 23 * 37000 = 852000 bytes. From i = 8, 297000 bytes, they
    // exceed the initial window, so 16 of the 24 streams depend on window updates both ways.
    for (std::size_t i = 0; i < 24; ++i)
      clients.push_back(base::spawn(ex, echo_one(s.session, 1000 + i * 37000)));
    for (auto& c : clients) {
      auto ok = co_await c.join();
      EXPECT_TRUE(ok && *ok);
    }
    EXPECT_EQ(s.session->streams_opened(), 24u);
    // Called after the clients are done, because echo_peer leaves its loop at the go-away and
    // would drop what is still pending.
    auto shut = co_await s.session->shutdown();
    EXPECT_TRUE(shut);
    // The task holds a reference to s.peer, so it must end before s is destroyed.
    co_await peer.join();
  });
}

}  // namespace
}  // namespace tarnix::core::tarmux
