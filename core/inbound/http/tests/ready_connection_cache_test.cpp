// The ready-connection cache on a manual clock: queue order, the 20-second
// rule and what keys a connection; and, over loopback sockets, the watch on
// resting HTTP/1 connections.
#include "core/inbound/http/ready_connection_cache.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string_view>

#include "async_test_support.hpp"
#include "core/relay/tcp_stream.hpp"
#include "test_support/loopback.hpp"

namespace tarnix::core::inbound::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connection that is told apart by its number, and whose server stays
// quiet while it rests.
class NumberedStream final : public base::ByteStream {
 public:
  explicit NumberedStream(int number) : number(number) {}
  asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan) override {
    co_return 0;
  }
  asio::awaitable<base::IoResult<void>> wait_readable() override {
    asio::steady_timer quiet(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await quiet.async_wait(asio::use_awaitable);
    co_return base::IoResult<void>{};
  }
  asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    co_return data.size();
  }
  asio::awaitable<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }
  int number;
};

UpstreamConnection connection(int number) {
  return UpstreamConnection{std::make_unique<NumberedStream>(number)};
}

int number_of(const std::optional<UpstreamConnection>& c) {
  return c ? static_cast<NumberedStream&>(*c->stream).number : 0;
}

const UpstreamKey kPlain{"http", Address::domain("origin.test", 80)};

// Runs `body` with a cache on a manual clock. The cache goes before the body
// ends, so the watches of the connections left in it end too.
template <class Body>
void with_cache(Body body) {
  auto clock = std::make_shared<base::ManualClock>();
  base::testing::run_async([&]() -> asio::awaitable<void> {
    auto cache = create_ready_connection_cache(clock);
    co_await body(*clock, cache);
  });
}

TEST(ReadyConnectionCache, OldestFirstAndOnlyOnce) {
  with_cache([](base::ManualClock&,
                std::shared_ptr<ReadyConnectionCache>& cache) -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    co_await cache->put(kPlain, connection(2));
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 1);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 2);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 0);
  });
}

TEST(ReadyConnectionCache, KeyedBySchemeAndExactTarget) {
  with_cache([](base::ManualClock&,
                std::shared_ptr<ReadyConnectionCache>& cache) -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    const UpstreamKey tls{"https", kPlain.target};
    const UpstreamKey upper{"http", Address::domain("Origin.test", 80)};
    const UpstreamKey other_port{"http", Address::domain("origin.test", 81)};
    for (const auto& key : {tls, upper, other_port})
      EXPECT_EQ(number_of(co_await cache->take(key)), 0) << key.scheme << " " << key.target;
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 1);
  });
}

TEST(ReadyConnectionCache, ConnectionQueued20SecondsAgoIsDropped) {
  with_cache([](base::ManualClock& clock,
                std::shared_ptr<ReadyConnectionCache>& cache) -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    clock.advance(10s);
    co_await cache->put(kPlain, connection(2));
    co_await cache->put(kPlain, connection(3));
    clock.advance(10s);
    // 1 is 20 s old: dropped on the way to 2, which is only 10 s old.
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 2);
    clock.advance(19s);
    const auto count = co_await cache->queued(kPlain);
    EXPECT_EQ(count.connections, 1u);
    EXPECT_EQ(number_of(co_await cache->take(kPlain)), 0);
  });
}

TEST(ReadyConnectionCache, IdleKeyExpiresWithItsQueue) {
  const UpstreamKey other{"http", Address::domain("other.test", 80)};
  with_cache([&](base::ManualClock& clock,
                 std::shared_ptr<ReadyConnectionCache>& cache) -> asio::awaitable<void> {
    co_await cache->put(kPlain, connection(1));
    co_await cache->put(other, connection(2));
    // Looking other up keeps it alive; plain is left alone.
    clock.advance(15s);
    const auto other_kept = co_await cache->queued(other);
    EXPECT_EQ(other_kept.connections, 1u);
    clock.advance(6s);
    const auto plain_left = co_await cache->queued(kPlain);
    const auto other_left = co_await cache->queued(other);
    EXPECT_EQ(plain_left.connections, 0u);
    EXPECT_EQ(other_left.connections, 1u);
  });
}

// A loopback connection: our end as the TCP stream the cache holds, the
// origin's end as a plain socket the test drives.
struct Link {
  std::unique_ptr<relay::TcpStream> ours;
  base::UniqueFd origin;
};

asio::awaitable<Link> open_link(const test::LoopbackListener& listener) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), listener.port()},
                                asio::use_awaitable);
  Link link{std::make_unique<relay::TcpStream>(std::move(socket)), listener.accept()};
  EXPECT_TRUE(link.origin);
  co_return link;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when the origin's end sees ours closed (the end or a reset) within 5 s.
bool origin_sees_close(int fd) {
  if (!test::wait_ready(fd, POLLIN, 5'000)) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(ReadyConnectionCache, ConnectionEndedByItsServerIsClosedAtOnceAndPassedOver) {
  enum class Server { Closes, Resets, SendsBytes };
  struct Case {
    const char* name;
    Server server;
  };
  const Case cases[] = {{"server closes", Server::Closes},
                        {"server resets", Server::Resets},
                        {"server sends unasked bytes", Server::SendsBytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackListener listener;
    with_cache([&](base::ManualClock&,
                   std::shared_ptr<ReadyConnectionCache>& cache) -> asio::awaitable<void> {
      auto ended = co_await open_link(listener);
      auto quiet = co_await open_link(listener);
      // Named first: g++ 12 copies a temporary made in the co_await's own
      // expression bitwise into the coroutine and destroys it twice.
      UpstreamConnection first{std::move(ended.ours)};
      UpstreamConnection second{std::move(quiet.ours)};
      co_await cache->put(kPlain, std::move(first));
      co_await cache->put(kPlain, std::move(second));

      switch (c.server) {
        case Server::Closes:
          ::shutdown(ended.origin.get(), SHUT_WR);
          break;
        case Server::Resets: {
          const linger abort_on_close{1, 0};
          ::setsockopt(ended.origin.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                       sizeof abort_on_close);
          ended.origin = base::UniqueFd();
          break;
        }
        case Server::SendsBytes:
          ::send(ended.origin.get(), "HTTP/1.1 408 Request Timeout\r\n\r\n", 32, MSG_NOSIGNAL);
          break;
      }
      // Counted as ended before any request looks for it, its socket closed
      // (no CLOSE-WAIT left behind).
      std::size_t connections = 0, ended_ones = 0;
      for (int i = 0; i < 500 && ended_ones == 0; ++i) {
        co_await pause(10ms);
        const auto count = co_await cache->queued(kPlain);
        connections = count.connections;
        ended_ones = count.ended;
      }
      EXPECT_EQ(connections, 2u);
      EXPECT_EQ(ended_ones, 1u);
      if (ended.origin) EXPECT_TRUE(origin_sees_close(ended.origin.get()));

      // The next request gets the quiet connection, intact both ways.
      auto taken = co_await cache->take(kPlain);
      const auto left = co_await cache->queued(kPlain);
      EXPECT_EQ(left.connections, 0u);
      if (!taken) {
        ADD_FAILURE() << "the quiet connection was not handed out";
        co_return;
      }
      auto written =
          co_await base::write_all(*taken->stream, base::as_bytes(std::string_view("ping")));
      EXPECT_TRUE(written);
      char got[4] = {};
      EXPECT_TRUE(test::wait_ready(quiet.origin.get(), POLLIN, 5'000));
      EXPECT_EQ(::recv(quiet.origin.get(), got, sizeof got, MSG_WAITALL), 4);
      EXPECT_EQ(std::string_view(got, 4), "ping");
      ::send(quiet.origin.get(), "pong", 4, MSG_NOSIGNAL);
      std::array<std::uint8_t, 4> back{};
      auto read = co_await base::read_exact(*taken->stream, back);
      EXPECT_TRUE(read);
      EXPECT_EQ(std::memcmp(back.data(), "pong", 4), 0);
    });
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::http
