// The launcher over real sockets: which records it builds, the texts of its
// failures, that a failure closes what the same call bound, and that the
// built servers answer once run_inbound_servers serves them.
#include "core/inbound/launcher/inbound_launcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app_test_support.hpp"
#include "async_test_support.hpp"
#include "base/task.hpp"
#include "core/app/app_context.hpp"
#include "test_support/loopback.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::inbound {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using base::testing::run_async;

// Gives each test a rules directory and a config of its own, and runs the launcher on a real event
// loop.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::write_rules(root_, "default.conf", "DOMAIN,a.test,DIRECT\n");
    auto config = app::testing::test_config();
    // Both resolver addresses stay on the loopback interface.
    config.dns.local_dns.direct_dns = "127.0.0.1:9";
    config.dns.local_dns.proxy_dns = "127.0.0.1:9";
    config_ = config;
  }

  // Builds a new app context from config_ on each call, so a test that changes config_ must do so
  // before launch or context. The getter returns an empty optional: these runs have no active
  // outbound.
  proxy::InboundContext context() const {
    auto app = app::build_app_context({}, root_.path(), config_);
    EXPECT_TRUE(app) << app.error();
    return proxy::InboundContext{.app = std::move(*app),
                                 .outbound = [] { return std::optional<ResolvedOutbound>(); }};
  }

  // The path stays empty, so a tun record made here lacks its driver path.
  static InboundSpec spec(std::string tag, std::optional<std::string> listen,
                          std::optional<std::uint16_t> port, std::uint32_t mode = 1) {
    return InboundSpec{
        .tag = std::move(tag), .listen = std::move(listen), .path = {}, .port = port, .mode = mode};
  }

  // Runs start_inbounds and hands the result to `check` while the loop that
  // owns its sockets still runs.
  template <class Check>
  void launch(std::vector<InboundSpec> specs, Check check) const {
    // The context outlives the coroutine, which captures it by reference. The set is a local of
    // the coroutine, so its sockets close when that ends and the next launch starts afresh.
    auto ctx = context();
    run_async([&]() -> awaitable<void> {
      auto set = co_await start_inbounds(ctx, std::move(specs));
      check(set);
    });
  }

  test::TempDir root_;
  config::Config config_;
};

// Each case is a list of one record, checked for both the error's kind and its full text,
// misspellings included: the strings are compared exactly.
TEST_F(Launcher, FailuresAndTheirTexts) {
  using Kind = InboundError::Kind;
  // One port serves all the cases, since each of them fails before anything is bound.
  const std::uint16_t port = test::free_loopback_port();
  struct Case {
    const char* name;
    InboundSpec spec;
    Kind kind;
    std::string display;
  };
  // The launcher passes on only the path of a tun record, so the missing address and port and the
  // mode have no part in this failure.
  auto tun = spec("tun", std::nullopt, std::nullopt, 3);
  const Case cases[] = {
      {"tag in capitals", spec("DNS", "127.0.0.1", port), Kind::NotSupportProtocol,
       "not support inboundbound protocol :DNS"},
      {"empty tag", spec("", "127.0.0.1", port), Kind::NotSupportProtocol,
       "not support inboundbound protocol :"},
      {"http without port", spec("http", "127.0.0.1", std::nullopt), Kind::TransConfig,
       "parse config from inboundbound config err:socks requires local address"},
      {"socks without address", spec("socks", std::nullopt, port), Kind::TransConfig,
       "parse config from inboundbound config err:socks requires local address"},
      {"socks v6 without brackets", spec("socks", "::1", port), Kind::TransConfig,
       "parse config from inboundbound config err:socks listen address parese err:invalid socket "
       "address syntax"},
      {"http v6 without brackets", spec("http", "::1", port), Kind::TransConfig,
       "parse config from inboundbound config err:socks listen address parese err:invalid socket "
       "address syntax"},
      {"dns v6 without brackets", spec("dns", "::1", port, 2), Kind::TransConfig,
       "parse config from inboundbound config err:local dns listen address parese err:invalid "
       "socket address syntax"},
      {"tun without driver path", tun, Kind::TunErr, "tun inbound err:wintun dll path not config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from this lambda only, so the remaining cases still run.
    launch({c.spec}, [&](const auto& set) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind(), c.kind);
      EXPECT_EQ(set.error().display(), c.display);
    });
  }
}

// The address is valid and the port free, which leaves the strategy as the cause. The text after
// the kind's prefix is what the DNS context builder returned.
TEST_F(Launcher, UnknownDnsStrategy) {
  config_.dns.local_dns.strategy = "Fake_dns";
  launch({spec("dns", "127.0.0.1", test::free_loopback_port(), 2)}, [](const auto& set) {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), InboundError::Kind::TransConfig);
    EXPECT_EQ(set.error().display(),
              "parse config from inboundbound config err:local dns config ,not support stratagy");
  });
}

TEST_F(Launcher, RecordsBuiltByModeAndRedirSkipped) {
  // The second record has neither address nor port and must pass as well, as redir records are
  // skipped unchecked.
  launch({spec("redir", "127.0.0.1", 1), spec("redir", std::nullopt, std::nullopt)},
         [](const auto& set) {
           ASSERT_TRUE(set);
           EXPECT_FALSE(set->socks || set->http || set->dns);
         });
  // Modes 0 and 7 are TCP only: no UDP socket; 3 binds both on one port.
  for (std::uint32_t mode : {0u, 7u, 3u}) {
    SCOPED_TRACE(mode);
    const std::uint16_t port = test::free_loopback_port();
    launch({spec("socks", "127.0.0.1", port, mode)}, [&](const auto& set) {
      ASSERT_TRUE(set) << set.error().display();
      ASSERT_TRUE(set->socks);
      ASSERT_TRUE(set->socks->tcp);
      EXPECT_EQ(set->socks->udp.has_value(), mode == 3);
      // The address given out for UDP ASSOCIATE comes from the record, so it is set in the
      // TCP-only modes too.
      EXPECT_EQ(set->socks->tcp->settings.udp_associate.port, port);
      // There is one listener per event loop of the runtime, so the test fixes no count, only that
      // there are some and that they share the port.
      ASSERT_FALSE(set->socks->tcp->listeners.empty());
      for (const auto& listener : set->socks->tcp->listeners)
        EXPECT_EQ(listener.local_endpoint().port(), port);
    });
  }
  // A DNS record of mode 2 binds only UDP; mode 1 only TCP.
  for (std::uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    launch({spec("dns", "127.0.0.1", test::free_loopback_port(), mode)}, [&](const auto& set) {
      ASSERT_TRUE(set) << set.error().display();
      ASSERT_TRUE(set->dns);
      EXPECT_EQ(set->dns->sockets.udp.has_value(), mode == 2);
      EXPECT_EQ(set->dns->sockets.tcp.has_value(), mode == 1);
    });
  }
}

TEST_F(Launcher, PortInUseFailsTheCallAndClosesEarlierSockets) {
  const std::uint16_t dns_port = test::free_loopback_port();
  const std::uint16_t socks_port = test::free_loopback_port();
  asio::io_context io;
  // This constructor opens, binds and listens, so the port stays occupied for the whole test.
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), test::free_loopback_port()});
  const std::uint16_t http_port = taken.local_endpoint().port();
  // The order matters: dns and socks must be bound before http fails, or there would be nothing to
  // close. Mode 1 gives both of them a TCP listener.
  launch({spec("dns", "127.0.0.1", dns_port, 1), spec("socks", "127.0.0.1", socks_port, 1),
          spec("http", "127.0.0.1", http_port)},
         [](const auto& set) {
           ASSERT_FALSE(set);
           EXPECT_EQ(set.error().kind(), InboundError::Kind::Io);
         });
  EXPECT_TRUE(test::wait_listener_gone(dns_port));
  EXPECT_TRUE(test::wait_listener_gone(socks_port));
}

// The DNS record falls back to 127.0.0.1:1053 unless it has both an address
// and a port; the fixed port is tried inside a namespace of the test's own.
TEST_F(Launcher, DnsWithoutPortListensOnTheDefaultAddress) {
  std::string why;
  auto ns = test::NetNamespace::create("launch", &why);
  // Skips, with the reason, where a namespace cannot be created.
  if (!ns) GTEST_SKIP() << why;
  ns->run([&] {
    // An address without a port counts as no address at all, so the default is used whole.
    launch({spec("dns", "127.0.0.1", std::nullopt, 2)}, [](const auto& set) {
      ASSERT_TRUE(set) << set.error().display();
      EXPECT_EQ(set->dns->listen, udp::endpoint(asio::ip::make_address("127.0.0.1"), 1053));
    });
  });
}

// The system-mode list served: the DNS port hands out fake addresses, the
// SOCKS port speaks SOCKS5, the HTTP port answers HTTP; cancelling the
// supervisor closes every port.
TEST_F(Launcher, ServedSetAnswersOnEveryPortUntilCancelled) {
  const std::uint16_t dns_port = test::free_loopback_port();
  const std::uint16_t socks_port = test::free_loopback_port();
  const std::uint16_t http_port = test::free_loopback_port();
  auto ctx = context();
  run_async([&]() -> awaitable<void> {
    // Mode 2 gives DNS a UDP socket, which dig uses by default; mode 3 gives SOCKS both kinds.
    std::vector<InboundSpec> specs;
    specs.push_back(spec("dns", "127.0.0.1", dns_port, 2));
    specs.push_back(spec("socks", "127.0.0.1", socks_port, 3));
    specs.push_back(spec("http", "127.0.0.1", http_port, 1));
    auto set = co_await start_inbounds(ctx, std::move(specs));
    // ASSERT macros use a plain return, which a coroutine does not allow; hence the check followed
    // by co_return.
    EXPECT_TRUE(set);
    if (!set) co_return;
    const auto ex = co_await asio::this_coro::executor;
    // The supervisor runs as a task beside this coroutine, which then acts as the client.
    auto servers = base::spawn(ex, run_inbound_servers(std::move(*set)));

    // The command is not awaited: this coroutine holds its thread until dig has finished, so the
    // DNS server has to make progress on another one.
    const auto dig = test::run_command("dig +short +time=5 +tries=1 -p " +
                                       std::to_string(dns_port) + " @127.0.0.1 name.test A");
    EXPECT_EQ(dig, "198.18.0.1\n");

    tcp::socket socks(ex);
    co_await socks.async_connect({asio::ip::make_address("127.0.0.1"), socks_port},
                                 asio::use_awaitable);
    // A SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The two
    // bytes of the reply are the version and the chosen method, so 5 and 0 mean the offer was
    // accepted.
    const std::array<std::uint8_t, 3> greeting = {5, 1, 0};
    co_await asio::async_write(socks, asio::buffer(greeting), asio::use_awaitable);
    std::array<std::uint8_t, 2> choice = {};
    co_await asio::async_read(socks, asio::buffer(choice), asio::use_awaitable);
    EXPECT_EQ(choice[0], 5);
    EXPECT_EQ(choice[1], 0);

    // A request head that does not parse is answered 400.
    tcp::socket http(ex);
    co_await http.async_connect({asio::ip::make_address("127.0.0.1"), http_port},
                                asio::use_awaitable);
    const std::string junk = "GET\r\n\r\n";
    co_await asio::async_write(http, asio::buffer(junk), asio::use_awaitable);
    // Twelve bytes are exactly the length of "HTTP/1.1 400". async_read completes only when the
    // buffer is full, so a status line arriving in pieces is still read whole.
    std::array<char, 12> status = {};
    co_await asio::async_read(http, asio::buffer(status), asio::use_awaitable);
    EXPECT_EQ(std::string(status.data(), status.size()), "HTTP/1.1 400");

    // Abort only requests the end; join waits for it, so the ports are checked after the
    // supervisor has finished.
    servers.abort();
    (void)co_await servers.join();
    EXPECT_TRUE(test::wait_listener_gone(socks_port));
    EXPECT_TRUE(test::wait_listener_gone(http_port));
  });
}

}  // namespace
}  // namespace tarnix::core::inbound
