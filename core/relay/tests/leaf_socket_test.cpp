#include "core/relay/leaf_socket.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/relay/leaf_stream.hpp"
#include "relay_test_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using base::testing::run_async;
using testing::Listener;

TEST(Keepalive, MillisecondsSaturateAndSecondsStayInTheKernelsRange) {
  const struct {
    std::chrono::nanoseconds keepalive;
    std::uint32_t millis;
    int seconds;
  } cases[] = {
      {1500ms, 1500, 2},
      {1s, 1000, 1},
      {999ms + 999us, 999, 1},
      {0s, 0, 1},
      {-5s, 0, 1},
      {std::chrono::hours(24 * 49), 4'233'600'000, 32767},
      {std::chrono::nanoseconds::max(), 4'294'967'295, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepalive.count());
    EXPECT_EQ(keepalive_millis(c.keepalive), c.millis);
    EXPECT_EQ(keepalive_seconds(c.millis), c.seconds);
  }
}

// What the connected socket reports for each set of options, and that bytes
// flow both ways (for Fast Open the first write makes the connection).
TEST(TcpConnectWithOptions, AppliesTheOptions) {
  const auto v4 = ip::make_address("127.0.0.1");
  const auto v6 = ip::make_address("::1");
  const struct {
    const char* name;
    ip::address target;
    SocketOptions options;
    ip::address local;
    bool nodelay = false;
    std::optional<int> keepalive_seconds;
    std::optional<int> sndbuf, rcvbuf;
  } cases[] = {
      {"nothing set", v4, {}, v4},
      {"nodelay", v4, {.tcp = {.nodelay = true}}, v4, true},
      {"keep-alive 1.5 s", v4, {.tcp = {.keepalive = 1500ms}}, v4, false, 2},
      {"keep-alive beyond the kernel's range",
       v4,
       {.tcp = {.keepalive = std::chrono::nanoseconds::max()}},
       v4,
       false,
       32767},
      // The kernel doubles buffer sizes for its bookkeeping.
      {"buffers",
       v4,
       {.tcp = {.send_buffer = 32768, .recv_buffer = 65536}},
       v4,
       false,
       {},
       65536,
       131072},
      {"bind_addr of the family",
       v4,
       {.bind_addr = ip::make_address("127.0.0.2")},
       ip::make_address("127.0.0.2")},
      {"ipv6 bind_addr, ipv4 target", v4, {.bind_addr = v6}, v4},
      {"ipv4 bind_addr, ipv6 target", v6, {.bind_addr = v4}, v6},
      {"fast open", v4, {.tcp = {.nodelay = true, .fast_open = true}}, v4, true},
      // Windows must bind a Fast Open socket itself and tolerates the bind
      // being done already; here the local address simply holds.
      {"fast open with bind_addr",
       v4,
       {.bind_addr = ip::make_address("127.0.0.3"), .tcp = {.fast_open = true}},
       ip::make_address("127.0.0.3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.target);
    std::optional<base::IoError> error;
    std::string echoed;
    std::optional<ip::address> local;
    bool nodelay = false;
    int keepalive = -1, keepidle = -1, keepintvl = -1, sndbuf = -1, rcvbuf = -1;
    run_async([&]() -> asio::awaitable<void> {
      const auto target = listener.endpoint();
      auto connected = co_await tcp_connect_with_options(target, c.options);
      error = testing::error_of(connected);
      if (!connected) co_return;
      TcpStream& stream = *connected;
      const auto ping = base::as_bytes("ping");
      EXPECT_TRUE((co_await base::write_all(stream, ping)).has_value());
      auto peer = listener.accept();
      EXPECT_EQ(testing::read_some_text(peer.get()), "ping");
      testing::send_text(peer.get(), "pong");
      std::array<std::uint8_t, 4> reply{};
      const base::MutableByteSpan buf(reply);
      EXPECT_TRUE((co_await base::read_exact(stream, buf)).has_value());
      echoed = std::string(base::as_text(reply));

      const int fd = stream.socket().native_handle();
      local = stream.local_address()->address();
      nodelay = *stream.nodelay();
      keepalive = testing::int_option(fd, SOL_SOCKET, SO_KEEPALIVE);
      keepidle = testing::int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
      keepintvl = testing::int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
      sndbuf = testing::int_option(fd, SOL_SOCKET, SO_SNDBUF);
      rcvbuf = testing::int_option(fd, SOL_SOCKET, SO_RCVBUF);
    });
    ASSERT_FALSE(error.has_value()) << error->debug();
    EXPECT_EQ(echoed, "pong");
    EXPECT_EQ(local, c.local);
    EXPECT_EQ(nodelay, c.nodelay);
    EXPECT_EQ(keepalive, c.keepalive_seconds ? 1 : 0);
    if (c.keepalive_seconds) {
      EXPECT_EQ(keepidle, *c.keepalive_seconds);
      EXPECT_EQ(keepintvl, *c.keepalive_seconds);
    }
    if (c.sndbuf) {
      EXPECT_EQ(sndbuf, *c.sndbuf);
    }
    if (c.rcvbuf) {
      EXPECT_EQ(rcvbuf, *c.rcvbuf);
    }
  }
}

// A pin that cannot be made ends the connect before any packet and leaves no
// socket behind; a pin to the interface that carries the route connects.
TEST(TcpConnectWithOptions, PinsToTheInterface) {
  const std::uint64_t loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const struct {
    const char* name;
    std::uint64_t luid;
    const char* error;  // null: connects
  } cases[] = {
      {"index 0", 0, "invalid interface name"},
      {"no such interface", 999'999, "invalid interface luid"},
      {"beyond an index", std::uint64_t{1} << 40, "invalid interface luid"},
      {"loopback", loopback, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    std::optional<base::IoError> error;
    int pinned_to = 0;
    std::size_t sockets_before = 0, sockets_after = 0;
    run_async([&]() -> asio::awaitable<void> {
      sockets_before = testing::open_sockets();
      const SocketOptions options{.out_if_luid = c.luid};
      const auto target = listener.endpoint();
      auto connected = co_await tcp_connect_with_options(target, options);
      sockets_after = testing::open_sockets();
      error = testing::error_of(connected);
      if (connected)
        pinned_to =
            testing::int_option(connected->socket().native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX);
    });
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), base::IoKind::InvalidInput);
      EXPECT_EQ(error->display(), c.error);
      EXPECT_EQ(sockets_after, sockets_before);
      EXPECT_EQ(listener.queued(), 0u);
    } else {
      ASSERT_FALSE(error.has_value()) << error->debug();
      EXPECT_EQ(pinned_to, static_cast<int>(loopback));
      EXPECT_TRUE(listener.accept());
    }
  }
}

// A plain connect reports a refusal itself; a Fast Open stream is handed over
// first, and the refusal is the error of its first read or write.
TEST(TcpConnectWithOptions, RefusalOfAPlainAndOfAFastOpenConnect) {
  testing::ClosedPort closed;
  const ip::tcp::endpoint target(ip::make_address("127.0.0.1"), closed.port());
  std::optional<base::IoError> plain, fast, first_failure;
  run_async([&]() -> asio::awaitable<void> {
    const SocketOptions none{};
    plain = testing::error_of(co_await tcp_connect_with_options(target, none));
    const SocketOptions fast_open{.tcp = {.fast_open = true}};
    auto stream = co_await tcp_connect_with_options(target, fast_open);
    fast = testing::error_of(stream);
    if (!stream) co_return;
    const auto hello = base::as_bytes("hello");
    auto written = co_await base::write_all(*stream, hello);
    if (!written) {
      first_failure = written.error();
      co_return;
    }
    std::uint8_t byte = 0;
    const base::MutableByteSpan buf(&byte, 1);
    auto read = co_await stream->read_some(buf);
    if (!read) first_failure = read.error();
  });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->kind(), base::IoKind::ConnectionRefused);
  ASSERT_FALSE(fast.has_value()) << fast->debug();
  ASSERT_TRUE(first_failure.has_value());
  EXPECT_EQ(first_failure->kind(), base::IoKind::ConnectionRefused);
}

// A reset that arrived while nobody read is the error of the next read and of
// the next write, also when the kernel reports it to the first attempt that
// does not wait.
// A reset that arrived unread is the error of the next call, also after a
// wait for readability (which must not consume it).
TEST(TcpStreamDirect, PendingResetIsTheErrorOfTheNextCall) {
  enum class Call { Read, Write, WaitThenRead };
  for (const Call call : {Call::Read, Call::Write, Call::WaitThenRead}) {
    SCOPED_TRACE(static_cast<int>(call));
    Listener listener;
    std::optional<base::IoError> failure;
    run_async([&]() -> asio::awaitable<void> {
      auto stream = co_await tcp_connect_with_options(listener.endpoint(), SocketOptions{});
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      const auto hello = base::as_bytes("hello");
      EXPECT_TRUE(co_await base::write_all(*stream, hello));  // past the first, waiting write
      {
        testing::Fd peer = listener.accept();
        const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }  // closing with unread data and linger 0 sends a reset
      std::this_thread::sleep_for(100ms);
      std::array<std::uint8_t, 16> buf{};
      if (call == Call::WaitThenRead) {
        EXPECT_TRUE(co_await stream->wait_readable());
      }
      if (call != Call::Write) {
        auto read = co_await stream->read_some(buf);
        if (!read) failure = read.error();
      } else {
        auto written = co_await stream->write_some(buf);
        if (!written) failure = written.error();
      }
    });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), base::IoKind::ConnectionReset);
  }
}

// A stream to `listener`, past its first (waiting) write; nothing on failure.
asio::awaitable<std::optional<TcpStream>> connected_stream(Listener& listener) {
  auto stream = co_await tcp_connect_with_options(listener.endpoint(), SocketOptions{});
  EXPECT_TRUE(stream);
  if (!stream) co_return std::nullopt;
  const bool written = static_cast<bool>(co_await base::write_all(*stream, base::as_bytes("hi")));
  EXPECT_TRUE(written);
  if (!written) co_return std::nullopt;
  co_return std::move(*stream);
}

// Waiting for readability ends when bytes arrive, and at once while they
// are there unread.
TEST(TcpStreamDirect, WaitReadableEndsWhenBytesArrive) {
  Listener listener;
  std::string got;
  run_async([&]() -> asio::awaitable<void> {
    auto stream = co_await connected_stream(listener);
    if (!stream) co_return;
    testing::Fd peer = listener.accept();
    std::thread later([fd = peer.get()] {
      std::this_thread::sleep_for(50ms);
      (void)::send(fd, "pong", 4, MSG_NOSIGNAL);
    });
    EXPECT_TRUE(co_await stream->wait_readable());
    EXPECT_TRUE(co_await stream->wait_readable());  // still unread: at once
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await stream->read_some(buf);
    later.join();
    if (n) got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  });
  EXPECT_EQ(got, "pong");
}

// What the wait for readability received comes out of the next reads in
// order, joined by what else the socket holds, and the end follows it: for
// messages shorter than, as long as and longer than what the wait takes in,
// and read into buffers smaller and larger than that.
TEST(TcpStreamDirect, ReadsAfterAWaitGiveEveryByteInOrderThenTheEnd) {
  const struct {
    std::size_t message;
    std::size_t buffer;
    std::size_t first_read;  // what the first read after the wait gives
  } cases[] = {
      {100, 4096, 100}, {256, 4096, 256}, {3000, 4096, 3000}, {3000, 16, 16}, {100, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.message << " into " << c.buffer);
    Listener listener;
    std::string message(c.message, '\0');
    for (std::size_t i = 0; i < message.size(); ++i)
      message[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::size_t first = 0;
    bool ended = false;
    run_async([&]() -> asio::awaitable<void> {
      auto stream = co_await connected_stream(listener);
      if (!stream) co_return;
      testing::Fd peer = listener.accept();
      EXPECT_EQ(::send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(message.size()));
      ::shutdown(peer.get(), SHUT_WR);
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(co_await stream->wait_readable());
      std::vector<std::uint8_t> buf(c.buffer);
      for (;;) {
        auto n = co_await stream->read_some(buf);
        EXPECT_TRUE(n);
        if (!n) co_return;
        if (first == 0) first = *n;
        if (*n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        EXPECT_TRUE(co_await stream->wait_readable());
      }
      ended = true;
    });
    EXPECT_EQ(got, message);
    EXPECT_EQ(first, c.first_read);
    EXPECT_TRUE(ended);
  }
}

TEST(ConnectTcpLeaf, ResolvesNamesAndRefusesTarwanForNow) {
  Listener listener;
  const config::TcpLeaf by_name =
      config::TcpRecord{Address::domain("relay.test", listener.endpoint().port())};
  const config::TcpLeaf unknown = config::TcpRecord{Address::domain("nowhere.test", 1)};
  const config::TcpLeaf tarwan =
      config::TarwanLeaf{.addr = Address::ip(ip::make_address("::1"), 443)};
  auto context = testing::make_context({}, {{"relay.test", ip::make_address("127.0.0.1")}});
  std::optional<base::IoError> named, missing, tunnel;
  run_async([&]() -> asio::awaitable<void> {
    named = testing::error_of(co_await connect_tcp_leaf(by_name, *context));
    missing = testing::error_of(co_await connect_tcp_leaf(unknown, *context));
    tunnel = testing::error_of(co_await connect_tcp_leaf(tarwan, *context));
  });
  ASSERT_FALSE(named.has_value()) << named->debug();
  EXPECT_TRUE(listener.accept());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->display(), "[DNS] lookup nowhere.test failed, no IP found");
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->kind(), base::IoKind::Unsupported);
  EXPECT_EQ(tunnel->display(), "tarwan: tunnel is IPv4-only, cannot reach [::1]:443");
}

}  // namespace
}  // namespace tarnix::core::relay
