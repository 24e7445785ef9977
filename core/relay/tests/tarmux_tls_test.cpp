// Tarmux over the TLS layer: stunnel4 terminates TLS (a certificate of the
// test PKI, trusted through the settings directory's relay roots) in front
// of the tarmux test server of tests/peers. The chain header goes out inside
// TLS, and pooled streams share the one TLS connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/tarmux_pool.hpp"
#include "relay_test_support.hpp"
#include "tarmux_pooled_echoes.hpp"
#include "tarmux_test_server.hpp"
#include "test_support/ports.hpp"
#include "test_support/test_pki.hpp"
#include "tls_settings_support.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
using base::testing::run_async;
using testing::TarmuxTestServer;

// Puts stunnel between the relay client and the tarmux test server, so that a chain is TLS to
// stunnel and plain TCP from there on. SetUp issues the certificate, makes its CA a relay root,
// waits for the tarmux server and only then starts stunnel, whose configuration needs both ports.
// relay() builds on the port chosen there, so it is of use only after SetUp.
class TarmuxOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host name has to equal the sni in relay(), and "server" is the stem of the server.pem
    // and server.key files named in stunnel's configuration.
    pki_.issue_server("server", "relay.test");
    testing::use_settings_once({{"relay_roots", pki_.pem("ca.pem")}});
    ASSERT_TRUE(server_.ready()) << server_.log();
    tls_port_ = test::free_loopback_port();
    const std::string conf = (dir_ / "stunnel.conf").string();
    // Running in the foreground keeps stunnel the child process that PeerProcess started, and the
    // empty pid setting means no pid file is written.
    test::write_file(conf, "foreground = yes\npid =\ndebug = info\n[tarmux]\naccept = 127.0.0.1:" +
                               std::to_string(tls_port_) +
                               "\nconnect = 127.0.0.1:" + std::to_string(server_.port()) +
                               "\ncert = " + pki_.path("server.pem") +
                               "\nkey = " + pki_.path("server.key") + "\n");
    stunnel_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{"stunnel4", conf},
                                                   dir_ / "stunnel.log");
    ASSERT_TRUE(stunnel_->wait_until([&] { return test::loopback_port_open(tls_port_); }))
        << stunnel_->log();
  }

  config::TarmuxRelay relay() const {
    config::TarmuxRelay relay = server_.relay();
    relay.inner = config::TlsRecord{.sni = "relay.test",
                                    .inner = config::TcpRecord{Address::ip(
                                        boost::asio::ip::make_address("127.0.0.1"), tls_port_)}};
    return relay;
  }

  test::TestPki pki_{"Tarmux-CA"};
  test::TempDir dir_;
  TarmuxTestServer server_;
  std::uint16_t tls_port_ = 0;
  // Held by pointer because it can start only once the configuration is written; as the last
  // member it is destroyed first, before the directory and the server it uses.
  std::unique_ptr<test::PeerProcess> stunnel_;
};

// One unpooled chain, then four pooled streams at once on one connection.
TEST_F(TarmuxOverTls, ChainAndPooledStreamsCarryData) {
  const config::RelayConfig pooled = relay();
  const RelayConnectOptions options{.context = testing::make_context()};
  // Checks inside are EXPECT with an if, since ASSERT's plain return does not compile in a
  // coroutine.
  run_async([&]() -> asio::awaitable<void> {
    SocketInfoSlot slot;
    auto stream = co_await connect_relay(pooled, options, slot);
    EXPECT_TRUE(stream) << stream.error().display();
    if (stream) {
      EXPECT_TRUE(co_await testing::echo_through(*stream, 400000));
    }

    TarmuxPoolRegistry registry;
    // 1000 bytes fit one 16384-byte read in echo_through while 900000 take at least 55, so short
    // and long streams share the connection.
    const std::vector<std::size_t> sizes = {1000, 100000, 300000, 900000};
    EXPECT_EQ(co_await testing::pooled_echoes(registry, pooled, *options.context, sizes), 4u);
    EXPECT_EQ(registry.slot_for(1)->builds, 1u);
  });
  // One report for the unpooled chain with 1 stream, one for the pool with 4; a pool split into
  // two connections of 2 would fail the last count.
  const std::string reports = server_.reports(2);
  EXPECT_EQ(test::count_of(reports, "\"auth\": \"ok\""), 2) << reports;
  EXPECT_EQ(test::count_of(reports, "\"streams\": 1,"), 1) << reports;
  EXPECT_EQ(test::count_of(reports, "\"streams\": 4,"), 1) << reports;
}

}  // namespace
}  // namespace tarnix::core::relay
