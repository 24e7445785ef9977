// TCP and UDP through a tarwan tunnel, end to end on the kernel's TCP/IP: the
// test gateway runs in a namespace of the test's own, where its TUN device
// hands the tunnel's packets to targets on 10.78.0.2 (an address of that
// namespace's loopback). The test's threads run in that namespace too; the
// tunnel makes its own. 10.78.0.9 is nobody: without forwarding, packets to
// it are dropped without an answer. Needs root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/relay/leaf_stream.hpp"
#include "core/relay/tarwan_connect.hpp"
#include "core/relay/udp_leaf_socket.hpp"
#include "tarwan_test_gateway.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/udp_echo.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using base::IoKind;
using base::testing::run_async;
using config::TarwanCipherMode;
using testing::TarwanTestGateway;

const asio::ip::address kTarget = asio::ip::make_address("10.78.0.2");
const asio::ip::address kNobody = asio::ip::make_address("10.78.0.9");

// The namespace with the gateway and the targets' address.
struct TunnelNetwork {
  std::unique_ptr<test::NetNamespace> ns;
  std::unique_ptr<TarwanTestGateway> gateway;

  bool start(std::string* why) {
    ns = test::NetNamespace::create("twe", why);
    if (!ns) return false;
    ns->exec("ip addr add 10.78.0.2/32 dev lo");
    gateway =
        std::make_unique<TarwanTestGateway>(std::vector<std::string>{"--tun", "tw0"}, ns->name());
    if (!gateway->ready()) {
      *why = gateway->log();
      return false;
    }
    return true;
  }
};

std::shared_ptr<LeafContext> context_with(std::shared_ptr<TarwanRegistry> registry,
                                          std::shared_ptr<base::Clock> clock = nullptr) {
  auto context = std::make_shared<LeafContext>();
  context->tarwan_registry = std::move(registry);
  if (clock) context->clock = std::move(clock);
  return context;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Echoes one connection until its end, then ends its own side.
asio::awaitable<void> echo_one(tcp::acceptor& acceptor) {
  auto peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<char> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await peer.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(peer, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
  peer.shutdown(tcp::socket::shutdown_send);
}

tcp::acceptor listen_on_target(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(kTarget, 0));
  return acceptor;
}

std::string pattern(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    text[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return text;
}

// Writes `text` while reading the echo back; the echo's bytes.
asio::awaitable<std::string> round_trip(base::ByteStream& stream, const std::string& text) {
  const auto executor = co_await asio::this_coro::executor;
  auto writer = base::spawn(executor, [&]() -> asio::awaitable<bool> {
    const bool written = (co_await base::write_all(stream, base::as_bytes(text))).has_value();
    co_return written && (co_await stream.shutdown()).has_value();
  });
  std::string back;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto got = co_await stream.read_some(buf);
    if (!got || *got == 0) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  const auto wrote = co_await writer.join();
  EXPECT_TRUE(wrote && *wrote);
  co_return back;
}

class TarwanEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string why;
    ASSERT_TRUE(network_.start(&why)) << why;
  }
  // Runs the body on threads inside the test's namespace.
  template <class Body>
  void run_inside(Body body) {
    network_.ns->run([&] { run_async(std::move(body)); });
  }
  TarwanTestGateway& gateway() { return *network_.gateway; }

  TunnelNetwork network_;
};

// A megabyte each way, byte for byte, in every cipher mode; the stream ends
// with the peer's FIN after ours.
TEST_F(TarwanEndpoints, TcpCarriesBytesBothWaysInEveryMode) {
  run_inside([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto registry = TarwanRegistry::create(std::make_shared<base::SteadyClock>());
    auto context = context_with(registry);
    const std::string text = pattern(1 << 20);
    for (auto mode : {TarwanCipherMode::none, TarwanCipherMode::xor_, TarwanCipherMode::aes}) {
      // (No SCOPED_TRACE: the coroutine moves between threads.)
      const int m = static_cast<int>(mode);
      auto acceptor = listen_on_target(executor);
      auto server = base::spawn(executor, echo_one(acceptor));
      const config::TcpLeaf leaf =
          gateway().leaf(Address::ip(kTarget, acceptor.local_endpoint().port()), mode);
      auto stream = co_await connect_tcp_leaf(leaf, *context);
      EXPECT_TRUE(stream) << stream.error().display();
      if (!stream) co_return;
      EXPECT_EQ(stream->nodelay(), base::IoResult<bool>(true));
      const auto local = stream->local_address();
      EXPECT_TRUE(local && local->address() == asio::ip::make_address("10.77.0.2") &&
                  local->port() >= 0xC000);
      const std::string back = co_await round_trip(*stream, text);
      EXPECT_EQ(back.size(), text.size()) << "mode " << m;
      EXPECT_TRUE(back == text) << "mode " << m;
      (void)co_await server.join();
    }
    EXPECT_EQ(registry->logins(), 3u);
  });
}

TEST_F(TarwanEndpoints, TcpConnectFailuresNameTheTargetAndState) {
  run_inside([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto registry = TarwanRegistry::create(std::make_shared<base::SteadyClock>());
    auto manual = std::make_shared<base::ManualClock>();
    auto context = context_with(registry, manual);

    // Nothing listens: the target's reset ends the handshake.
    const std::uint16_t closed = [&] {
      tcp::acceptor probe = listen_on_target(executor);
      return probe.local_endpoint().port();
    }();
    const config::TcpLeaf refused = gateway().leaf(Address::ip(kTarget, closed));
    auto reset = co_await connect_tcp_leaf(refused, *context);
    EXPECT_FALSE(reset);
    if (!reset) {
      EXPECT_EQ(reset.error().kind(), IoKind::ConnectionRefused);
      EXPECT_EQ(reset.error().display(),
                fmt::format("tarwan: connect to 10.78.0.2:{} failed (tcp state CLOSED)", closed));
    }

    // Nobody answers: 10 s on the context's clock (one of its own, with no
    // earlier waits on it).
    const config::TcpLeaf silent = gateway().leaf(Address::ip(kNobody, 80));
    auto silent_clock = std::make_shared<base::ManualClock>();
    auto silent_context = context_with(registry, silent_clock);
    auto waiting = base::spawn(executor, connect_tcp_leaf(silent, *silent_context));
    co_await silent_clock->wait_for_sleepers(1);
    silent_clock->advance(kTarwanConnectLimit);
    auto timed_out = co_await waiting.join();
    EXPECT_TRUE(timed_out && !*timed_out);
    if (timed_out && !*timed_out) {
      EXPECT_EQ(timed_out->error().kind(), IoKind::TimedOut);
      EXPECT_EQ(timed_out->error().display(), "tarwan: connect to 10.78.0.9:80 timed out");
    }

    // A peer that takes the connection and ends it at once still connects;
    // the stream then ends.
    auto acceptor = listen_on_target(executor);
    auto closer = base::spawn(executor, [&]() -> asio::awaitable<void> {
      auto peer = co_await acceptor.async_accept(asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
      co_await pause(500ms);
    });
    const config::TcpLeaf ending =
        gateway().leaf(Address::ip(kTarget, acceptor.local_endpoint().port()));
    auto stream = co_await connect_tcp_leaf(ending, *context);
    EXPECT_TRUE(stream) << stream.error().display();
    if (stream) {
      std::array<std::uint8_t, 16> buf;
      auto end = co_await stream->read_some(buf);
      EXPECT_EQ(end, base::IoResult<std::size_t>(0));
    }
    (void)co_await closer.join();

    // A tunnel that closes under a waiting connect fails it with its reason.
    auto tunnel = co_await registry->tunnel_for(
        tarwan_tunnel_key(std::get<config::TarwanLeaf>(silent)), nullptr);
    EXPECT_TRUE(tunnel);
    if (!tunnel) co_return;
    const tcp::endpoint nobody(kNobody, 80);
    auto pending = base::spawn(executor, connect_tarwan_stream(*tunnel, nobody, *manual));
    co_await pause(100ms);
    (*tunnel)->tunnel().close(TarwanTunnelError::idle());
    auto closed_under = co_await pending.join();
    EXPECT_TRUE(closed_under && !*closed_under);
    if (closed_under && !*closed_under) {
      EXPECT_EQ(closed_under->error().display(), "tarwan: tunnel closed after idling");
    }
  });
}

// A released stream with data left unread is reset; one read to its end is
// half-closed, kept by the tunnel while the peer goes on, and reset 30 s
// after its release (on the tunnel's clock).
TEST_F(TarwanEndpoints, ReleasedStreamsAreResetOrHalfClosed) {
  run_inside([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto clock = std::make_shared<base::ManualClock>();
    auto registry = TarwanRegistry::create(clock);
    auto context = context_with(registry, std::make_shared<base::SteadyClock>());
    auto acceptor = listen_on_target(executor);
    const config::TcpLeaf leaf =
        gateway().leaf(Address::ip(kTarget, acceptor.local_endpoint().port()));

    // Unread data: the peer's next read fails.
    {
      auto stream = co_await connect_tcp_leaf(leaf, *context);
      EXPECT_TRUE(stream) << stream.error().display();
      if (!stream) co_return;
      auto peer = co_await acceptor.async_accept(asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer("unread", 6), asio::use_awaitable);
      // Taken by the stream (its look-ahead) or still in the kernel: unread.
      auto readable = co_await stream->wait_readable();
      EXPECT_TRUE(readable);
      stream = std::unexpected(base::IoError::other("dropped"));
      std::array<char, 16> buf;
      boost::system::error_code ec;
      co_await peer.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::connection_reset);
    }

    // Nothing unread: the peer reads the end; the tunnel keeps the socket
    // until 30 s after the release, then resets it.
    auto stream = co_await connect_tcp_leaf(leaf, *context);
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) co_return;
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    TarwanTunnel& tunnel = std::get<LeafStream::Tarwan>(stream->value()).tunnel();
    stream = std::unexpected(base::IoError::other("dropped"));
    std::array<char, 16> buf;
    boost::system::error_code ec;
    const auto n = co_await peer.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof) << n;
    EXPECT_EQ(tunnel.lingering_tcp(), 1u);
    EXPECT_EQ(tarwan_tcp_state(peer.native_handle()), TCP_CLOSE_WAIT);
    // Ticks every 2 s, each answered by the gateway's echo.
    for (int i = 0; i < 16; ++i) {
      co_await clock->wait_for_sleepers(1);
      clock->advance(2s);
      co_await pause(20ms);
    }
    EXPECT_EQ(tunnel.lingering_tcp(), 0u);
    co_await pause(100ms);
    EXPECT_EQ(tarwan_tcp_state(peer.native_handle()), TCP_CLOSE);  // the reset came
    registry.reset();
  });
}

TEST_F(TarwanEndpoints, UdpLeafExchangesDatagramsWithItsPeerOnly) {
  run_inside([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto registry = TarwanRegistry::create(std::make_shared<base::SteadyClock>());
    auto context = context_with(registry);
    udp::socket echo(executor, udp::endpoint(kTarget, 0));
    auto echoing = base::spawn(executor, test::udp_echo_loop(echo));
    const config::TarwanLeaf leaf =
        gateway().leaf(Address::ip(kTarget, echo.local_endpoint().port()));
    auto socket = co_await connect_udp_leaf(config::RelayLeaf(&leaf), *context);
    EXPECT_TRUE(socket) << socket.error().display();
    if (!socket) co_return;
    auto& tunneled = std::get<UdpLeafSocket::Tarwan>(socket->value());
    std::vector<std::uint8_t> buf(65536);

    // The largest datagram goes both ways (the way back in fragments, which
    // the namespace joins); one byte more is refused.
    const std::string largest = pattern(kTarwanDatagramLimit);
    auto sent = co_await socket->send(base::as_bytes(largest));
    EXPECT_EQ(sent, base::IoResult<std::size_t>(kTarwanDatagramLimit));
    auto got = co_await socket->recv(buf);
    EXPECT_EQ(got, base::IoResult<std::size_t>(kTarwanDatagramLimit));
    EXPECT_TRUE(got && std::string(reinterpret_cast<char*>(buf.data()), *got) == largest);
    const std::string too_long = largest + "x";
    auto over = co_await socket->send(base::as_bytes(too_long));
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error().kind(), IoKind::InvalidInput);
      EXPECT_EQ(over.error().display(),
                "tarwan: 16357-byte datagram exceeds the tunnel's 16356-byte limit");
    }

    // Another port of the peer's address is not the peer.
    udp::socket stranger(executor, udp::endpoint(kTarget, 0));
    const udp::endpoint ours(asio::ip::make_address("10.77.0.2"), tunneled.local().port());
    co_await stranger.async_send_to(asio::buffer("stranger", 8), ours, asio::use_awaitable);
    co_await pause(100ms);
    // A short buffer loses its datagram; the next receive gets the next one.
    const std::string first(200, 'a');
    const std::string second = "second";
    sent = co_await socket->send(base::as_bytes(first));
    EXPECT_TRUE(sent);
    sent = co_await socket->send(base::as_bytes(second));
    EXPECT_TRUE(sent);
    co_await pause(100ms);
    auto shortened = co_await socket->recv(base::MutableByteSpan(buf).first(100));
    EXPECT_FALSE(shortened);
    if (!shortened) {
      EXPECT_EQ(shortened.error().display(), "tarwan: receive buffer smaller than the datagram");
    }
    got = co_await socket->recv(buf);
    EXPECT_TRUE(got && std::string(reinterpret_cast<char*>(buf.data()), *got) == "second");

    // A datagram sent just before the socket goes still leaves.
    udp::socket sink(executor, udp::endpoint(kTarget, 0));
    const config::TarwanLeaf to_sink =
        gateway().leaf(Address::ip(kTarget, sink.local_endpoint().port()));
    {
      auto last = co_await connect_udp_leaf(config::RelayLeaf(&to_sink), *context);
      EXPECT_TRUE(last);
      const std::string goodbye = "goodbye";
      if (last) sent = co_await last->send(base::as_bytes(goodbye));
      EXPECT_TRUE(sent);
    }
    std::array<char, 64> text;
    const auto n = co_await sink.async_receive(asio::buffer(text), asio::use_awaitable);
    EXPECT_EQ(std::string(text.data(), n), "goodbye");

    // Closing the tunnel ends a waiting receive with its reason.
    auto receiving = base::spawn(executor, socket->recv(buf));
    co_await pause(100ms);
    auto tunnel = co_await registry->tunnel_for(tarwan_tunnel_key(leaf), nullptr);
    EXPECT_TRUE(tunnel);
    if (tunnel) (*tunnel)->tunnel().close(TarwanTunnelError::idle());
    auto ended = co_await receiving.join();
    EXPECT_TRUE(ended && !*ended);
    if (ended && !*ended) {
      EXPECT_EQ(ended->error().display(), "tarwan: tunnel closed after idling");
    }
    const std::string late = "late";
    auto after = co_await socket->send(base::as_bytes(late));
    EXPECT_FALSE(after);
    echo.close();
    (void)co_await echoing.join();
  });
}

}  // namespace
}  // namespace tarnix::core::relay
