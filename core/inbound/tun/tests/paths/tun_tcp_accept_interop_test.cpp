// The inner listener's accept loop on loopback. The engine's translation is
// played by the test: a session is put into the table with its API, and the
// connection comes from the translated address (a second loopback address),
// as the engine's rewritten flows would. Known peers reach an echo origin
// through a direct route (fake addresses by name, resolved by dnsmasq);
// unknown peers, and every peer while no outbound is active, are closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "base/unique_fd.hpp"
#include "core/inbound/tun/tun_tcp_accept.hpp"
#include "core/outbound/shadowsocks_keys.hpp"
#include "core/relay/tcp_listener.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/loopback.hpp"
#include "test_support/ports.hpp"
#include "tun_paths_support.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;
using namespace testing;

const auto kPoolAddress = make_address("127.0.0.12");

// Never reached: everything goes direct. A Shadowsocks server on a port
// nobody listens on.
ResolvedOutbound unused_outbound() {
  const std::uint16_t port = test::free_loopback_port();
  auto keys = parse_identity_keys(ShadowsocksMethod::Aes128Gcm, "unused");
  const config::RelayConfig relay = config::TcpRecord{Address::ip(make_address("127.0.0.1"), port)};
  return ResolvedOutbound{
      .relay = relay,
      .stream = resolved::Shadowsocks{
          .relay = relay, .params = {.method = ShadowsocksMethod::Aes128Gcm, .key = keys->key}}};
}

// The accept loop on its own loop thread, with the session table the engine
// would fill.
class InnerListener {
 public:
  InnerListener(bool outbound_active, const std::string& bare_dns) {
    app_ = direct_context(dir_, bare_dns);
    auto bound =
        loop_.run(relay::bind_tcp_listener(tcp::endpoint(make_address("127.0.0.1"), 0), {}));
    EXPECT_TRUE(bound);
    listen_ = bound->local_endpoint();
    sessions_ = std::make_shared<SharedTunSessions>(std::vector{kPoolAddress});
    proxy::InboundContext context{.app = app_};
    if (outbound_active) {
      context.outbound = [outbound = unused_outbound()] {
        return std::optional<ResolvedOutbound>(outbound);
      };
    } else {
      context.outbound = [] { return std::optional<ResolvedOutbound>(); };
    }
    task_ = base::spawn(
        loop_.executor(),
        tun_tcp_accept_loop(TunInnerListener{.listener = std::move(*bound), .socket_options = {}},
                            sessions_, std::move(context)));
  }

  // Records the flow as the engine does on its SYN; the translated address
  // it gets is where the test must connect from.
  tcp::endpoint add_session(const tcp::endpoint& source, const tcp::endpoint& destination) {
    auto translated = loop_.run([](SharedTunSessions& sessions, tcp::endpoint from,
                                   tcp::endpoint to) -> asio::awaitable<std::optional<TunSession>> {
      auto guard = co_await sessions.lock().write();
      co_return sessions.table().allocate(from, to);
    }(*sessions_, source, destination));
    EXPECT_TRUE(translated);
    return translated ? translated->translated : tcp::endpoint{};
  }

  // A blocking connection to the listener from `local`.
  base::UniqueFd connect_from(const tcp::endpoint& local) const {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(fd.get(), static_cast<const sockaddr*>(local.data()), local.size()), 0);
    EXPECT_EQ(::connect(fd.get(), static_cast<const sockaddr*>(listen_.data()), listen_.size()), 0);
    return fd;
  }

  app::FakeDns& fake_dns() { return *app_->dns->fake_dns; }

 private:
  test::TempDir dir_{"tun-tcp"};
  LoopThread loop_;
  std::shared_ptr<const app::AppContext> app_;
  tcp::endpoint listen_;
  TunSessionsRef sessions_;
  base::Task<void> task_;
};

// Sends `text`, ends the sending side and reads until the other side ends.
std::string exchange(const base::UniqueFd& fd, const std::string& text) {
  EXPECT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
  ::shutdown(fd.get(), SHUT_WR);
  const auto back = test::read_to_end(fd.get());
  return std::string(back.begin(), back.end());
}

TEST(TunTcpAccept, KnownPeersReachTheirDestination) {
  test::Dnsmasq dnsmasq({"--local=/example/", "--host-record=name.example,127.0.0.1"});
  test::EchoServer echo;
  InnerListener inner(true, "127.0.0.1:" + std::to_string(dnsmasq.port()));
  const auto fake_ip = inner.fake_dns().fake_ip_for_domain("name.example.");
  ASSERT_TRUE(fake_ip);
  const std::string mapped = "::ffff:" + fake_ip->to_string();

  struct Case {
    const char* name;
    tcp::endpoint destination;
  };
  const std::vector<Case> cases = {
      {"address outside the fake pools", tcp::endpoint(make_address("127.0.0.1"), echo.port())},
      {"fake address, connected by its name", tcp::endpoint(*fake_ip, echo.port())},
      {"IPv4-mapped fake address", tcp::endpoint(make_address(mapped), echo.port())},
  };
  std::uint16_t source_port = 50000;
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tcp::endpoint source(make_address("10.10.0.10"), source_port++);
    const auto translated = inner.add_session(source, c.destination);
    ASSERT_EQ(translated.address(), kPoolAddress);
    const auto fd = inner.connect_from(translated);
    const std::string text = std::string("through the inner listener: ") + c.name;
    EXPECT_EQ(exchange(fd, text), text);
    EXPECT_EQ(echo.accepted(), ++accepted);
  }
}

TEST(TunTcpAccept, UnknownPeersAndMissingOutboundAreClosed) {
  test::EchoServer echo;
  const tcp::endpoint destination(make_address("127.0.0.1"), echo.port());
  const tcp::endpoint source(make_address("10.10.0.10"), 50100);
  struct Case {
    const char* name;
    bool outbound_active;
    bool known_peer;
  };
  const std::vector<Case> cases = {
      {"peer the table does not know", true, false},
      {"no active outbound", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InnerListener inner(c.outbound_active, "127.0.0.1:9");
    const tcp::endpoint from = c.known_peer ? inner.add_session(source, destination)
                                            : tcp::endpoint(make_address("127.0.0.13"), 0);
    const auto fd = inner.connect_from(from);
    const auto started = std::chrono::steady_clock::now();
    // Closed without waiting for anything from the application.
    EXPECT_TRUE(test::wait_ready(fd.get(), POLLIN, 5'000));
    EXPECT_EQ(test::read_to_end(fd.get()).size(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(echo.accepted(), 0);
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
