#include "core/relay/tcp_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "async_test_support.hpp"
#include "base/io_threads.hpp"
#include "base/task.hpp"
#include "core/relay/leaf_socket.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Listener;

// A connected stream whose peer is `peer`.
asio::awaitable<std::optional<TcpStream>> stream_to(Listener& listener, testing::Fd& peer) {
  auto stream = co_await tcp_connect_with_options(listener.endpoint(), SocketOptions{});
  EXPECT_TRUE(stream);
  if (!stream) co_return std::nullopt;
  peer = listener.accept();
  co_return std::move(*stream);
}

std::string text_of(const std::array<std::uint8_t, 4096>& buf, std::size_t n) {
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// A handshake's small exact reads come out of one receive; what follows them
// (data a client sent right behind its request) is kept for the next large
// read, and the end comes after it.
TEST(TcpStreamSmallReads, FieldsFromOneReceiveAndTheRestKept) {
  Listener listener;
  std::string fields;
  std::string rest;
  bool ended = false;
  std::optional<std::uint8_t> first;
  base::testing::run_async([&]() -> asio::awaitable<void> {
    testing::Fd peer;
    auto stream = co_await stream_to(listener, peer);
    if (!stream) co_return;
    const std::string sent = std::string("\x05\x01\x00", 3) + "HEADERtarget:443" + "early data";
    EXPECT_EQ(::send(peer.get(), sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    ::shutdown(peer.get(), SHUT_WR);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(stream->read_ready());
    first = stream->next_byte();
    for (const std::size_t size : {2u, 1u, 6u, 10u}) {
      std::array<std::uint8_t, 16> field{};
      const auto into = base::MutableByteSpan(field).first(size);
      EXPECT_TRUE(co_await base::read_exact(*stream, into));
      fields.append(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(size));
    }
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await stream->read_some(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      if (*n == 0) break;
      rest += text_of(buf, *n);
    }
    ended = true;
  });
  EXPECT_EQ(first, 0x05);
  EXPECT_EQ(fields, std::string("\x05\x01\x00", 3) + "HEADERtarget:443");
  EXPECT_EQ(rest, "early data");
  EXPECT_TRUE(ended);
}

// Runs `body` on a loop of `pool` and waits for it, at most `limit`.
bool finished_on(base::IoThreads& pool, asio::awaitable<void> body,
                 std::chrono::seconds limit = 20s) {
  std::promise<void> done;
  auto finished = done.get_future();
  base::spawn(pool.at(0), [&done, body = std::move(body)]() mutable -> asio::awaitable<void> {
    co_await std::move(body);
    done.set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// On a loop of one thread a receive of the stream's own that meets EAGAIN
// tells the loop that the socket is drained, so the next wait does not
// receive again. No byte and no end may be lost by that: replies that come
// at any moment are all read, also one that lands while the loop's thread
// is busy between the receive and the wait (no readiness event is handled
// then), and one whose readiness event the loop handles before the wait
// starts (the loop must then receive at once, as nothing will tell it
// again). Last the peer sends its final bytes and its end together, and
// both come out.
TEST(TcpStreamSmallReads, NothingIsMissedAfterAReceiveFoundNothing) {
  base::IoThreads pool(1, "stream-test");
  Listener listener;
  constexpr int kRounds = 300;
  int answered = 0;
  bool ended = false;
  testing::Fd peer;
  std::thread echo;
  const bool finished = finished_on(pool, [&]() -> asio::awaitable<void> {
    auto stream = co_await stream_to(listener, peer);
    if (!stream) co_return;
    echo = std::thread([fd = peer.get()] {
      std::minstd_rand rng(7);
      std::array<char, 64> buf{};
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        if (::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        if (std::string_view(buf.data(), static_cast<std::size_t>(n)) == "last") {
          ::shutdown(fd, SHUT_WR);
          return;
        }
      }
    });
    std::array<std::uint8_t, 4096> buf{};
    for (int i = 0; i <= kRounds; ++i) {
      const std::string ping = i == kRounds ? "last" : "ping " + std::to_string(i);
      if (!co_await base::write_all(*stream, base::as_bytes(ping))) break;
      // Most often nothing is there yet: a receive that finds nothing.
      const bool ready = stream->read_ready();
      if (i % 3 != 0) std::this_thread::sleep_for(1ms);  // busy: the reply lands meanwhile
      if (i % 3 == 2) {
        for (int turn = 0; turn < 4; ++turn)  // the loop handles its event
          co_await base::testing::yield();
      }
      if (!ready) {
        auto waited = co_await stream->wait_readable();
        if (!waited) break;
      }
      auto n = co_await stream->read_some(buf);
      if (!n || text_of(buf, *n) != ping) break;
      if (i < kRounds) ++answered;
    }
    auto end = co_await stream->read_some(buf);
    ended = end && *end == 0;
  }());
  pool.stop();
  ::shutdown(peer.get(), SHUT_RDWR);  // ends the echo also when the loop hangs
  if (echo.joinable()) echo.join();
  EXPECT_TRUE(finished) << "a reply or the end was never read (" << answered << " answered)";
  EXPECT_EQ(answered, kRounds);
  EXPECT_TRUE(ended);
}

// The peer's last bytes and its end, arriving together, after a wait: the
// bytes and then the end come out (the end must not be taken for a drained
// socket that will be told of it again).
TEST(TcpStreamSmallReads, TheEndBehindTheLastBytesIsSeen) {
  base::IoThreads pool(1, "stream-test");
  Listener listener;
  std::string got;
  bool ended = false;
  testing::Fd peer;
  const bool finished = finished_on(pool, [&]() -> asio::awaitable<void> {
    auto stream = co_await stream_to(listener, peer);
    if (!stream) co_return;
    std::array<std::uint8_t, 4096> buf{};
    for (int i = 0; i < 50; ++i) {
      const std::string part = "part " + std::to_string(i) + ";";
      ::send(peer.get(), part.data(), part.size(), MSG_NOSIGNAL);
      if (!co_await stream->wait_readable()) co_return;
      auto n = co_await stream->read_some(buf);
      if (!n) co_return;
      got += text_of(buf, *n);
      (void)stream->read_ready();  // finds nothing
    }
    ::send(peer.get(), "last", 4, MSG_NOSIGNAL);
    ::shutdown(peer.get(), SHUT_WR);
    for (;;) {
      if (!co_await stream->wait_readable()) co_return;
      auto n = co_await stream->read_some(buf);
      if (!n) co_return;
      if (*n == 0) break;
      got += text_of(buf, *n);
    }
    ended = true;
  }());
  pool.stop();
  EXPECT_TRUE(finished) << "the end was never seen";
  EXPECT_TRUE(got.ends_with("part 49;last")) << got;
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tarnix::core::relay
