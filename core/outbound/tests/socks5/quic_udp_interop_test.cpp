// SOCKS5 datagrams over QUIC against the test server of tests/peers (ngtcp2
// with GnuTLS, nothing of ours) on loopback, in front of a UDP echo run by
// the test: datagrams of 1 byte, 1,000 bytes and the largest the connection
// takes, each numbered; then the server's switches (FRAG 01 answers,
// oversized answers, no datagrams, a close after one datagram, silence) and
// a certificate for another name. The test PKI's root is trusted through the
// settings directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "base/clock.hpp"
#include "core/outbound/socks5/quic_udp.hpp"
#include "socks5_quic_peer.hpp"
#include "test_support/udp_echo.hpp"

namespace tarnix::core::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Bytes;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

using QuicServer = testing::Socks5QuicServer;
using testing::numbered_datagram;
using testing::quic_round_trip;

class Socks5QuicUdpTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::trust_interop_pki(); }

  // The service's transport settings with a short idle time-out, so that a
  // silent server fails quickly.
  static tls::quic::QuicTransportSettings quick() {
    auto settings = relay::quic_transport_config(std::nullopt);
    settings.idle_timeout = 1500ms;
    return settings;
  }

  // Runs `body` with an echo on loopback and a path opened to `server`.
  template <class Body>
  static void with_path(const QuicServer& server, Body body,
                        std::optional<std::uint16_t> mtu = std::nullopt) {
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      udp::socket echo(ex, udp::endpoint(kLoopback, 0));
      asio::co_spawn(ex, test::udp_echo_loop(echo), asio::detached);
      relay::LeafContext context;
      const Address at = server.address();
      auto path = co_await socks5_quic_udp(context, &at, "localhost", mtu, quick());
      co_await body(path, Address::ip(kLoopback, echo.local_endpoint().port()));
      echo.close();
    });
  }
};

TEST_F(Socks5QuicUdpTest, NumberedDatagramsUpToTheLargestComeBack) {
  QuicServer server;
  ASSERT_TRUE(server.ready()) << server.process->log();
  with_path(
      server,
      [&](base::IoResult<Socks5QuicUdp>& path, const Address& echo) -> asio::awaitable<void> {
        EXPECT_TRUE(path.has_value()) << path.error().display() << server.process->log();
        if (!path) co_return;
        const auto largest = path->connection().max_datagram_size();
        EXPECT_TRUE(largest.has_value());
        if (!largest) co_return;
        // The server takes frames of 1200 bytes: its limit, less the frame's own
        // type and length, less the 10-byte SOCKS5 header to an IPv4 target.
        EXPECT_LE(*largest, 1200u);
        const std::size_t biggest = *largest - 10;
        Bytes buf(65536);
        std::uint8_t seq = 0;
        for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, biggest}) {
          // (No SCOPED_TRACE here: the coroutine may resume on another thread.)
          const Bytes out = numbered_datagram(seq, size);
          auto got = co_await quic_round_trip(*path, echo, out, buf);
          EXPECT_TRUE(got.has_value()) << size << " bytes: " << got.error().display();
          if (!got) co_return;
          EXPECT_EQ(got->source, echo);
          EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->len)), out)
              << size << " bytes";
          ++seq;
        }
        // One byte more than the connection takes now (path-MTU discovery may
        // have raised it meanwhile) is refused before sending.
        const std::size_t now_largest = path->connection().max_datagram_size().value_or(0);
        const Bytes too_big(now_largest - 10 + 1, 0);
        auto refused = path->send_to(echo, too_big);
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
          EXPECT_EQ(refused.error().display(),
                    fmt::format("socks5 udp send err:tls_socks5 quic udp payload ({} bytes incl. "
                                "SOCKS5 header) exceeds this connection's max datagram size ({} "
                                "bytes)",
                                now_largest + 1, now_largest));
        }
      });
  // The path never opens a stream.
  EXPECT_EQ(server.process->log().find("client opened stream"), std::string::npos)
      << server.process->log();
}

TEST_F(Socks5QuicUdpTest, ServerSwitchesAndTheirTexts) {
  const struct {
    const char* name;
    std::vector<std::string> switches;
    std::size_t buffer;
    std::string error;  // empty: the answer arrives
  } cases[] = {
      {"answers with FRAG 01", {"--frag1"}, 64, ""},
      {"an answer larger than the buffer",
       {"--oversize", "100"},
       64,
       "socks5 udp recv  err:tls_socks5 quic udp recv buffer too small: got 100 bytes, buffer "
       "holds 64 bytes"},
      {"no datagrams taken",
       {"--datagram-max", "0"},
       64,
       "socks5 udp send err:tls_socks5 quic send_datagram: datagrams are not supported by the "
       "peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicServer server(c.switches);
    ASSERT_TRUE(server.ready()) << server.process->log();
    with_path(
        server,
        [&](base::IoResult<Socks5QuicUdp>& path, const Address& echo) -> asio::awaitable<void> {
          EXPECT_TRUE(path.has_value()) << path.error().display();
          if (!path) co_return;
          Bytes buf(c.buffer);
          const Bytes out = numbered_datagram(1, 5);
          auto got = co_await quic_round_trip(*path, echo, out, buf);
          if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().display();
            if (got) {
              EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), out);
            }
          } else {
            EXPECT_FALSE(got.has_value());
            if (!got) {
              EXPECT_EQ(got.error().display(), c.error);
            }
          }
        });
  }
}

TEST_F(Socks5QuicUdpTest, ClosedByTheServerAfterOneDatagram) {
  QuicServer server({"--close-after", "1"});
  ASSERT_TRUE(server.ready()) << server.process->log();
  with_path(server,
            [&](base::IoResult<Socks5QuicUdp>& path, const Address& echo) -> asio::awaitable<void> {
              EXPECT_TRUE(path.has_value());
              if (!path) co_return;
              Bytes buf(64);
              auto first = co_await quic_round_trip(*path, echo, numbered_datagram(0, 3), buf);
              EXPECT_TRUE(first.has_value());
              base::SteadyClock clock;
              auto next = co_await base::with_timeout(clock, 5s, path->recv_from(buf));
              EXPECT_TRUE(next.has_value());
              if (next) {
                EXPECT_FALSE(next->has_value());
                if (!next->has_value()) {
                  EXPECT_EQ(next->error().display(),
                            "socks5 udp recv  err:tls_socks5 quic read_datagram: closed by peer: "
                            "application error 0");
                }
              }
              auto sent = path->send_to(echo, numbered_datagram(1, 3));
              EXPECT_FALSE(sent.has_value());
            });
}

TEST_F(Socks5QuicUdpTest, ARestartedServerResetsThePath) {
  auto server = std::make_unique<QuicServer>();
  ASSERT_TRUE(server->ready()) << server->process->log();
  const std::uint16_t port = server->port;
  with_path(
      *server,
      [&](base::IoResult<Socks5QuicUdp>& path, const Address& echo) -> asio::awaitable<void> {
        EXPECT_TRUE(path.has_value());
        if (!path) co_return;
        Bytes buf(64);
        EXPECT_TRUE(
            (co_await quic_round_trip(*path, echo, numbered_datagram(0, 3), buf)).has_value());
        // The new process knows nothing of the connection and resets it.
        server.reset();
        server = std::make_unique<QuicServer>(std::vector<std::string>{}, "leaf", port);
        EXPECT_TRUE(server->ready());
        auto lost = co_await quic_round_trip(*path, echo, numbered_datagram(1, 3), buf);
        EXPECT_FALSE(lost.has_value());
        if (!lost) {
          EXPECT_EQ(lost.error().display(),
                    "socks5 udp recv  err:tls_socks5 quic read_datagram: reset by peer (stateless "
                    "reset)");
        }
      });
}

TEST_F(Socks5QuicUdpTest, OpeningFailures) {
  const struct {
    const char* name;
    std::vector<std::string> switches;
    std::string cert;
    std::string prefix;
  } cases[] = {
      {"certificate for another name",
       {},
       "other",
       "tls_socks5 quic handshake failed: TLS: invalid peer certificate"},
      {"silent server", {"--silent"}, "leaf", "tls_socks5 quic handshake failed: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicServer server(c.switches, c.cert);
    ASSERT_TRUE(server.ready()) << server.process->log();
    // A silent server must not answer the handshake either.
    with_path(
        server, [&](base::IoResult<Socks5QuicUdp>& path, const Address&) -> asio::awaitable<void> {
          EXPECT_FALSE(path.has_value());
          if (!path) {
            EXPECT_TRUE(path.error().display().starts_with(c.prefix)) << path.error().display();
          }
          co_return;
        });
  }
  // The MTU rule towards an IPv6 server, before any socket is used.
  base::testing::run_async([&]() -> asio::awaitable<void> {
    relay::LeafContext context;
    const Address v6 = Address::ip(asio::ip::make_address("::1"), 4433);
    auto path = co_await socks5_quic_udp(context, &v6, "localhost", 1230);
    EXPECT_FALSE(path.has_value());
    if (!path) {
      EXPECT_EQ(path.error().display(),
                "tls_socks5 quic endpoint bind: quic mtu 1230 leaves no room for a 1200-byte QUIC "
                "packet to [::1]:4433");
    }
  });
}

}  // namespace
}  // namespace tarnix::core::socks5
