// The connect dispatcher against real peers: rule files decide, dnsmasq
// resolves direct names, ss-server carries proxied connections to an echo
// origin on loopback, and the two-way copy moves the bytes.
#include "core/proxy/auto_proxy.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "app_test_support.hpp"
#include "async_test_support.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/relay/tcp_stream.hpp"
#include "tcp_pair.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"

namespace tarnix::core::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

const ip::address kLoopback = ip::make_address("127.0.0.1");

ResolvedOutbound shadowsocks_outbound(std::uint16_t port, const std::string& password) {
  const auto method = ShadowsocksMethod::Aes128Gcm;
  auto keys = parse_identity_keys(method, password);
  EXPECT_TRUE(keys);
  ResolvedOutbound outbound;
  outbound.relay = config::TcpRecord{Address::ip(kLoopback, port)};
  outbound.stream = resolved::Shadowsocks{
      .relay = outbound.relay,
      .params = {.server = Address::ip(kLoopback, port),
                 .method = method,
                 .key = keys->key,
                 .identity_keys = std::make_shared<const std::vector<crypto::SecretBytes>>()}};
  return outbound;
}

// Sends `payload` through the dispatcher's stream with the two-way copy, as
// an inbound would, and returns what comes back once the far side ends.
struct Exchange {
  base::IoResult<void> copy = base::IoResult<void>{};
  base::Bytes echoed;
};

asio::awaitable<Exchange> exchange(AutoProxyStream& stream, const base::Bytes& payload) {
  auto [app, inbound] = co_await testing::tcp_pair();
  relay::TcpStream client(std::move(inbound));
  base::SteadyClock clock;
  Exchange result;
  // ss-server drops what the origin still sends once the client has ended
  // its side, so the client ends only after the whole echo has come back.
  auto send = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(payload), asio::use_awaitable);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 16384> buf;
    while (result.echoed.size() < payload.size()) {
      boost::system::error_code ec;
      const auto n = co_await app.async_read_some(asio::buffer(buf),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      result.echoed.insert(result.echoed.end(), buf.begin(), buf.begin() + n);
    }
  };
  auto talk = [&]() -> asio::awaitable<void> {
    co_await (send() && receive());
    app.shutdown(ip::tcp::socket::shutdown_send);
    std::array<std::uint8_t, 1> rest;
    boost::system::error_code ec;
    const auto n = co_await app.async_read_some(asio::buffer(rest),
                                                asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_TRUE(ec || n == 0) << "bytes after the echo";
  };
  auto copy = [&]() -> asio::awaitable<void> {
    result.copy = co_await relay_bidirectional(client, stream, stream.copy_plan(clock));
  };
  co_await (talk() && copy());
  co_return result;
}

class AutoProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ss_port_ = test::free_loopback_port();
    ss_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port_),
                                 "-k", "dispatch-pass", "-m", "aes-128-gcm"},
        dir_ / "ss-server.log");
    ASSERT_TRUE(ss_->wait_log("tcp server listening")) << ss_->log();
    app::testing::write_rules(dir_, "default.conf",
                              "DOMAIN-SUFFIX,blocked.test,REJECT\n"
                              "DOMAIN-SUFFIX,direct.test,DIRECT\n");
    auto config = app::testing::test_config("127.0.0.1:" + std::to_string(dns_.port()));
    config.ctl.proxy_mode = 1;  // unmatched targets go through the outbound
    // Direct sockets and relay leaves are pinned to the loopback interface,
    // as they would be to the physical one.
    relay::SocketOptions options;
    options.out_if_luid = ::if_nametoindex("lo");
    auto context = app::build_app_context(options, dir_.path(), config);
    ASSERT_TRUE(context) << context.error();
    context_ = *context;
    outbound_ = shadowsocks_outbound(ss_port_, "dispatch-pass");
  }

  // The kind of the connected stream, or the error. The stream itself is
  // closed inside the run: sockets must not outlive its io_context.
  std::expected<AutoProxyStream::Kind, base::IoError> connect(const Address& target) {
    std::optional<std::expected<AutoProxyStream::Kind, base::IoError>> result;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto stream = co_await auto_proxy_connect(context_, outbound_, target);
      if (stream) {
        result.emplace(stream->kind());
      } else {
        result.emplace(std::unexpected(stream.error()));
      }
    });
    return std::move(*result);
  }

  test::TempDir dir_;
  test::Dnsmasq dns_{{"--local=/test/", "--host-record=origin.direct.test,127.0.0.1",
                      "--host-record=six.direct.test,::1",
                      "--host-record=origin.blocked.test,127.0.0.1"}};
  test::EchoServer echo_;
  std::uint16_t ss_port_ = 0;
  std::unique_ptr<test::PeerProcess> ss_;
  std::shared_ptr<app::AppContext> context_;
  ResolvedOutbound outbound_;
};

TEST_F(AutoProxy, RejectOpensNoSocket) {
  auto stream = connect(Address::domain("origin.blocked.test", echo_.port()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "block");
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(AutoProxy, DirectAndProxiedCarryBytesAndOnlyProxiedAreCounted) {
  const auto payload = test::random_bytes(3 * 1024 * 1024 + 17);
  struct Case {
    const char* name;
    Address target;
    AutoProxyStream::Kind kind;
  };
  const Case cases[] = {
      {"direct by name", Address::domain("origin.direct.test", echo_.port()),
       AutoProxyStream::Kind::Direct},
      {"proxied by address", Address::ip(kLoopback, echo_.port()), AutoProxyStream::Kind::Proxied},
      {"proxied by name, resolved by the server", Address::domain("localhost", echo_.port()),
       AutoProxyStream::Kind::Proxied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tx0 = context_->traffic->tx.load();
    const auto rx0 = context_->traffic->rx.load();
    // Sockets live and die with the io_context of one run.
    Exchange result;
    std::optional<AutoProxyStream::Kind> kind;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      auto stream = co_await auto_proxy_connect(context_, outbound_, c.target);
      if (!stream) {
        ADD_FAILURE() << stream.error().display();
        co_return;
      }
      kind = stream->kind();
      result = co_await exchange(*stream, payload);
    });
    EXPECT_EQ(kind, c.kind);
    ASSERT_TRUE(result.copy) << result.copy.error().display();
    EXPECT_EQ(test::sha256_hex(result.echoed), test::sha256_hex(payload));
    const bool counted = c.kind != AutoProxyStream::Kind::Direct;
    EXPECT_EQ(context_->traffic->tx.load() - tx0, counted ? payload.size() : 0u);
    EXPECT_EQ(context_->traffic->rx.load() - rx0, counted ? payload.size() : 0u);
  }
}

TEST_F(AutoProxy, DirectNameFailures) {
  // Only an IPv6 address: that one is taken, and the connect (not the
  // lookup) fails, as nothing listens on ::1 there.
  auto six = connect(Address::domain("six.direct.test", echo_.port()));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().display().find("[DNS]"), std::string::npos) << six.error().display();

  auto missing = connect(Address::domain("missing.direct.test", 80));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "[DNS] bare resolve missing.direct.test failed,err:no records found for "
            "missing.direct.test. IN A");
}

TEST_F(AutoProxy, RateLimitedOutboundsComeBackLimited) {
  outbound_.rate_limiter =
      std::make_shared<base::RateLimiter>(64 * 1024 * 1024, std::make_shared<base::SteadyClock>());
  auto limited = connect(Address::ip(kLoopback, echo_.port()));
  ASSERT_TRUE(limited) << limited.error().display();
  EXPECT_EQ(*limited, AutoProxyStream::Kind::Limited);
  auto direct = connect(Address::domain("origin.direct.test", echo_.port()));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, AutoProxyStream::Kind::Direct);
}

}  // namespace
}  // namespace tarnix::core::proxy
