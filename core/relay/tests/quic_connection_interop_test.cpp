// A QUIC connection of the service against gtlsserver (ngtcp2's example
// server on GnuTLS) on loopback: the handshake over the endpoint's socket with
// the relay TLS configuration (the test PKI's root trusted through the
// settings directory), a refused ALPN, a certificate for another name, a
// server that never answers, the idle time-out and a key update.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/relay/quic_connection.hpp"
#include "core/relay/tls_layer.hpp"
#include "relay_test_support.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "tls13_interop_fixture.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using base::testing::run_async;
using tls::testing::InteropPki;

// gtlsserver on 127.0.0.1 with the PKI's certificate `cert` (leaf: for
// localhost and 127.0.0.1; other: for other.test).
struct Gtlsserver {
  std::uint16_t port = test::free_loopback_port();
  test::TempDir dir{"quic-gtls"};
  std::unique_ptr<test::PeerProcess> process;

  explicit Gtlsserver(const std::string& cert = "leaf") {
    const auto& pki = InteropPki::get();
    test::run_command("mkdir -p " + (dir / "www").string());
    process = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"gtlsserver", "-q", "-d", (dir / "www").string(), "127.0.0.1",
                                 std::to_string(port), pki.file(cert + ".key").string(),
                                 pki.file(cert + ".pem").string()},
        dir / "server.log");
    EXPECT_TRUE(process->started());
    EXPECT_TRUE(process->wait_until([&] { return test::loopback_udp_bound(port); }))
        << process->log();
  }
};

// A UDP port on 127.0.0.1 that takes datagrams and never answers.
struct SilentUdpPort {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  SilentUdpPort() {
    ip::udp::endpoint local(ip::make_address("127.0.0.1"), 0);
    testing::check(::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) == 0,
                   "bind");
    socklen_t len = static_cast<socklen_t>(local.capacity());
    testing::check(::getsockname(fd.get(), local.data(), &len) == 0, "getsockname");
    port = local.port();
  }
};

// (Built outside the co_await: g++ 12 miscompiles a braced list there.)
std::vector<std::string> h3() {
  return {"h3"};
}

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_settings_once(
        {{"relay_roots", test::read_file(InteropPki::get().file("root.pem"))}});
  }

  // A short idle time-out keeps the failing cases quick.
  static tls::quic::QuicTransportSettings quick() {
    auto settings = quic_transport_config(std::nullopt);
    settings.idle_timeout = 1500ms;
    settings.keep_alive = 0ms;
    return settings;
  }

  // Opens an endpoint to `port` and starts a connection with `alpn`.
  static asio::awaitable<base::IoResult<std::unique_ptr<QuicConnection>>> start(
      std::uint16_t port, std::vector<std::string> alpn, tls::quic::QuicTransportSettings transport,
      std::string sni = "localhost") {
    auto context = testing::make_context();
    auto endpoint =
        co_await open_quic_endpoint(*context, Address::ip(ip::make_address("127.0.0.1"), port), {});
    if (!endpoint) co_return std::unexpected(endpoint.error());
    auto config = build_tls_client_config(std::move(alpn), false);
    EXPECT_TRUE(config.has_value());
    auto executor = co_await asio::this_coro::executor;
    co_return QuicConnection::start(executor, std::move(*endpoint), std::move(*config),
                                    *relay_server_name(sni), transport);
  }
};

TEST_F(QuicConnectionTest, HandshakeAndItsFailures) {
  const struct {
    const char* name;
    std::string cert;
    std::vector<std::string> alpn;
    std::string failure;  // empty: the handshake completes
  } cases[] = {
      {"h3 offered", "leaf", {"h3"}, ""},
      // RFC 9001 8.1: a server with no protocol in common refuses with the
      // no_application_protocol alert.
      {"alpn refused", "leaf", {"socks5-quic-udp"}, "closed by peer: TLS alert 120"},
      {"certificate for another name", "other", {"h3"}, "TLS: invalid peer certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gtlsserver server(c.cert);
    run_async([&]() -> asio::awaitable<void> {
      auto connection = co_await start(server.port, c.alpn, quick());
      EXPECT_TRUE(connection.has_value());
      if (!connection) co_return;
      auto done = co_await (*connection)->handshake();
      if (c.failure.empty()) {
        EXPECT_TRUE(done.has_value()) << done.error().display() << server.process->log();
        // gtlsserver takes no DATAGRAM frames: nothing can be sent.
        EXPECT_EQ((*connection)->max_datagram_size(), std::nullopt);
        auto sent = (*connection)->send_datagram(base::Bytes{1, 2, 3});
        EXPECT_FALSE(sent.has_value());
        if (!sent) {
          EXPECT_EQ(sent.error().display(), "datagrams are not supported by the peer");
        }
      } else {
        EXPECT_FALSE(done.has_value());
        if (!done) {
          EXPECT_TRUE(done.error().display().starts_with(c.failure)) << done.error().display();
        }
      }
    });
  }
}

TEST_F(QuicConnectionTest, SilentServerAndIdleConnectionTimeOut) {
  // A bound UDP port that never answers: the handshake runs into the idle
  // time-out.
  const SilentUdpPort silent;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await start(silent.port, h3(), quick());
    EXPECT_TRUE(connection.has_value());
    if (!connection) co_return;
    auto done = co_await (*connection)->handshake();
    EXPECT_FALSE(done.has_value());
    if (!done) {
      EXPECT_EQ(done.error().display(), "timed out");
    }
  });

  // An established connection with nothing to say ends after the idle
  // time-out; a waiting reader learns why, and so does the next one.
  Gtlsserver server;
  run_async([&]() -> asio::awaitable<void> {
    auto connection = co_await start(server.port, h3(), quick());
    EXPECT_TRUE(connection.has_value());
    if (!connection) co_return;
    EXPECT_TRUE((co_await (*connection)->handshake()).has_value());
    auto read = co_await (*connection)->read_datagram();
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_EQ(read.error().display(), "timed out");
    }
    auto again = co_await (*connection)->read_datagram();
    EXPECT_FALSE(again.has_value());
  });
}

TEST_F(QuicConnectionTest, KeyUpdateBothWays) {
  Gtlsserver server;
  run_async([&]() -> asio::awaitable<void> {
    auto transport = quick();
    transport.keep_alive = 20ms;
    auto connection = co_await start(server.port, h3(), transport);
    EXPECT_TRUE(connection.has_value());
    if (!connection) co_return;
    EXPECT_TRUE((co_await (*connection)->handshake()).has_value());
    // ngtcp2 allows an update once the handshake is confirmed; keep-alive
    // PINGs make the server answer under its next keys, which only open if
    // both sides derived the same next generation.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    bool initiated = false;
    bool opened = false;
    for (int i = 0; i < 500 && !opened; ++i) {
      (*connection)->with_session([&](tls::quic::QuicTlsSession& session) {
        if (!initiated && session.handshake_confirmed())
          initiated = ngtcp2_conn_initiate_key_update(session.conn(), now_ns()) == 0 ||
                      session.key_updates() > 0;
        opened = session.opened_by_generation().count(1) > 0;
      });
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(initiated);
    EXPECT_TRUE(opened) << server.process->log();
  });
}

}  // namespace
}  // namespace tarnix::core::relay
