// The UDP path through a direct route to UDP echoes on loopback: answers come
// back as IP/UDP packets on the reply channel, one association per client
// socket, expiry (on a manual clock) with the association's end, and fake-IP
// targets sent by name, resolved by dnsmasq.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "core/inbound/tun/tun_udp.hpp"
#include "test_support/dnsmasq.hpp"
#include "tun_paths_support.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace testing;

// The application's side of the flow. No socket is bound to it: it is passed in as the sender and
// read back as the destination of the answer packets.
const udp::endpoint kUdpClient(make_address("10.10.0.10"), 40000);

// A UDP echo on 127.0.0.1 that also tells which sockets wrote to it.
class RecordingEcho {
 public:
  // The socket is bound to a port chosen by the system before the task starts, so endpoint() is
  // valid at once and datagrams sent early wait in the socket's buffer.
  explicit RecordingEcho(LoopThread& loop)
      : socket_(std::make_shared<udp::socket>(loop.executor(),
                                              udp::endpoint(make_address("127.0.0.1"), 0))),
        senders_(std::make_shared<Senders>()) {
    // The coroutine gets its own shared pointers to the socket and the list, so both stay alive
    // for as long as it runs on the loop, whatever happens to this object.
    task_ = base::spawn(loop.executor(), serve(socket_, senders_));
  }
  udp::endpoint endpoint() const { return socket_->local_endpoint(); }
  // Returns a copy taken under the lock, since the test thread reads the list while the loop
  // thread may be appending to it.
  std::vector<udp::endpoint> senders() const {
    std::lock_guard lock(senders_->mutex);
    return senders_->list;
  }

 private:
  struct Senders {
    mutable std::mutex mutex;
    std::vector<udp::endpoint> list;
  };
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> socket,
                                     std::shared_ptr<Senders> senders) {
    // Larger than the longest possible UDP payload, so no datagram is cut short.
    base::Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = co_await socket->async_receive_from(
          asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // A failed or cancelled receive ends the echo for good; a failed send below is ignored and
      // the loop goes on.
      if (ec) co_return;
      {
        // The sender is recorded before the echo goes out, so a test that has its answer also
        // finds the entry in senders(). The block releases the mutex before the next co_await.
        std::lock_guard lock(senders->mutex);
        senders->list.push_back(from);
      }
      co_await socket->async_send_to(asio::buffer(buf.data(), n), from,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<Senders> senders_;
  base::Task<void> task_;
};

// The associations with the reply channel read by the test in place of the
// engine.
class UdpPath {
 public:
  // The default DNS address serves the tests that send to plain IP targets; a test that sends to a
  // fake address passes a real server.
  explicit UdpPath(const std::string& bare_dns = "127.0.0.1:9") {
    auto [tx, rx] = base::make_channel<base::Bytes>(64);
    auto [keepalive_tx, keepalive_rx] = base::make_channel<SocketAddress>(64);
    reply_rx_.emplace(std::move(rx));
    // The keep-alive receiver is never read here. It is held so that its channel keeps a receiving
    // end while the associations exist.
    keepalive_rx_.emplace(std::move(keepalive_rx));
    app_ = direct_context(dir_, bare_dns);
    // No outbound is offered, as the context sends everything direct. The manual clock lets the
    // tests decide when an association has been idle too long.
    proxy::InboundContext context{
        .app = app_, .outbound = [] { return std::optional<ResolvedOutbound>(); }, .clock = clock_};
    udp_.emplace(loop_.executor(), std::move(context), std::move(tx), std::move(keepalive_tx));
  }
  ~UdpPath() {
    // The associations end on their loop before it stops.
    loop_.run([](std::optional<TunUdpAssociations>& udp) -> asio::awaitable<void> {
      udp.reset();
      co_return;
    }(udp_));
  }

  // The span points into the caller's text without a copy. That holds because run() blocks until
  // the handler has finished.
  void send(const udp::endpoint& from, const udp::endpoint& to, std::string_view text) {
    loop_.run(handle_tun_udp(
        from, to, base::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        *udp_));
  }
  // Gives nothing on a timeout. A packet that arrives but does not parse also fails the test, so
  // the two cases can be told apart.
  std::optional<UdpPacket> next(std::chrono::milliseconds limit = 5s) {
    auto bytes = next_packet(loop_, *reply_rx_, limit);
    if (!bytes) return std::nullopt;
    auto packet = parse_udp_packet(*bytes);
    EXPECT_TRUE(packet);
    return packet;
  }
  // The associations are used by coroutines on the loop thread, so the count is read there too;
  // purge() and refresh() follow the same rule.
  std::size_t associations() {
    return loop_.run([](TunUdpAssociations& udp) -> asio::awaitable<std::size_t> {
      co_return udp.size();
    }(*udp_));
  }
  void purge() {
    loop_.run([](TunUdpAssociations& udp) -> asio::awaitable<void> {
      purge_expired_associations(udp);
      co_return;
    }(*udp_));
  }
  void refresh(const udp::endpoint& client) {
    loop_.run([](TunUdpAssociations& udp, udp::endpoint who) -> asio::awaitable<void> {
      refresh_association(udp, who);
      co_return;
    }(*udp_, client));
  }

  LoopThread& loop() { return loop_; }
  base::ManualClock& clock() { return *clock_; }
  app::FakeDns& fake_dns() { return *app_->dns->fake_dns; }

 private:
  test::TempDir dir_{"tun-udp"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Members are destroyed from the bottom up: the loop's thread is joined before the clock and the
  // directory go, so nothing running on it can outlive them.
  LoopThread loop_;
  std::shared_ptr<const app::AppContext> app_;
  std::optional<base::Receiver<base::Bytes>> reply_rx_;
  std::optional<base::Receiver<SocketAddress>> keepalive_rx_;
  std::optional<TunUdpAssociations> udp_;
};

std::string text_of(const base::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(TunUdpPath, AnswersComeBackAsPacketsToTheClient) {
  UdpPath path;
  // The echo runs on the path's loop, so it must be declared after the path: it is then destroyed
  // first, while that loop is still running.
  RecordingEcho echo(path.loop());
  path.send(kUdpClient, echo.endpoint(), "ping over the adapter");
  const auto packet = path.next();
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->ipv4);
  EXPECT_EQ(packet->ttl, 20);
  EXPECT_TRUE(packet->dont_fragment);
  EXPECT_EQ(packet->source, echo.endpoint());
  EXPECT_EQ(packet->destination, kUdpClient);
  EXPECT_EQ(text_of(packet->payload), "ping over the adapter");

  // An IPv6 client hears the IPv4 remote under its mapped form.
  const udp::endpoint client6(make_address("fd00::10"), 40000);
  path.send(client6, echo.endpoint(), "six");
  const auto packet6 = path.next();
  ASSERT_TRUE(packet6);
  EXPECT_FALSE(packet6->ipv4);
  EXPECT_EQ(packet6->ttl, 20);
  EXPECT_EQ(packet6->source,
            udp::endpoint(make_address("::ffff:127.0.0.1"), echo.endpoint().port()));
  EXPECT_EQ(packet6->destination, client6);
  EXPECT_EQ(text_of(packet6->payload), "six");
}

TEST(TunUdpPath, OneAssociationPerClientSocket) {
  UdpPath path;
  RecordingEcho first(path.loop());
  RecordingEcho second(path.loop());
  path.send(kUdpClient, first.endpoint(), "a");
  // Waiting for each answer before the next send keeps the order of the recorded senders fixed.
  ASSERT_TRUE(path.next());
  path.send(kUdpClient, second.endpoint(), "b");
  const auto from_second = path.next();
  ASSERT_TRUE(from_second);
  EXPECT_EQ(from_second->source, second.endpoint());
  EXPECT_EQ(path.associations(), 1u);
  // Both remotes heard the same socket: one association.
  ASSERT_EQ(first.senders().size(), 1u);
  ASSERT_EQ(second.senders().size(), 1u);
  // The echo sees the relay's own socket as the sender, so equal source ports at both remotes show
  // that one socket served both.
  EXPECT_EQ(first.senders()[0].port(), second.senders()[0].port());

  // Same address, other port: the association belongs to the whole client endpoint, so this one
  // gets a second socket.
  const udp::endpoint other_port(kUdpClient.address(), 40001);
  path.send(other_port, first.endpoint(), "c");
  const auto to_other = path.next();
  ASSERT_TRUE(to_other);
  EXPECT_EQ(to_other->destination, other_port);
  EXPECT_EQ(path.associations(), 2u);
  ASSERT_EQ(first.senders().size(), 2u);
  EXPECT_NE(first.senders()[1].port(), first.senders()[0].port());
}

TEST(TunUdpPath, IdleAssociationsExpireAndEnd) {
  UdpPath path;
  RecordingEcho echo(path.loop());
  const udp::endpoint quiet(kUdpClient.address(), 40001);
  path.send(kUdpClient, echo.endpoint(), "kept");
  ASSERT_TRUE(path.next());
  path.send(quiet, echo.endpoint(), "dropped");
  ASSERT_TRUE(path.next());
  ASSERT_EQ(echo.senders().size(), 2u);
  // The echo reveals only the port of each relay socket as it sees it. The probe binds the
  // wildcard address, which conflicts with a socket holding that port on any local IPv4 address.
  const udp::endpoint kept_socket(make_address("0.0.0.0"), echo.senders()[0].port());
  const udp::endpoint quiet_socket(make_address("0.0.0.0"), echo.senders()[1].port());

  // A keep-alive report at 200 s keeps the first one past 300 s.
  path.clock().advance(200s);
  path.refresh(kUdpClient);
  path.clock().advance(101s);
  // At 301 s the first association was last used at 200 s and is 101 s idle, while the quiet one
  // has been idle for all 301 s and is removed.
  path.purge();
  EXPECT_EQ(path.associations(), 1u);
  // The removed association has ended: its socket is gone.
  EXPECT_TRUE(udp_port_free(quiet_socket));
  // A limit of zero still makes one bind attempt. The port is expected to be taken, so polling
  // would only add a delay.
  EXPECT_FALSE(udp_port_free(kept_socket, 0ms));

  // The next access drops it as well, even without a clean-up tick, and a
  // new datagram makes a new association.
  path.clock().advance(301s);
  // The clock stands at 602 s, 402 s after the refresh. purge() is not called this time, so the
  // send itself has to deal with the expired entry.
  path.send(kUdpClient, echo.endpoint(), "again");
  ASSERT_TRUE(path.next());
  EXPECT_EQ(path.associations(), 1u);
  // Three senders in total show that the new datagram really reached the echo, as the count of one
  // association alone would also fit the old entry.
  ASSERT_EQ(echo.senders().size(), 3u);
  EXPECT_TRUE(udp_port_free(kept_socket));
}

TEST(TunUdpPath, FakeAddressesAreSentByName) {
  test::Dnsmasq dnsmasq({"--local=/example/", "--host-record=name.example,127.0.0.1"});
  UdpPath path("127.0.0.1:" + std::to_string(dnsmasq.port()));
  RecordingEcho echo(path.loop());
  const auto fake_ip = path.fake_dns().fake_ip_for_domain("name.example.");
  ASSERT_TRUE(fake_ip);
  ASSERT_TRUE(path.fake_dns().is_fake_ip(*fake_ip));
  path.send(kUdpClient, udp::endpoint(*fake_ip, echo.endpoint().port()), "by name");
  const auto packet = path.next();
  ASSERT_TRUE(packet);
  // The answer names where it really came from.
  EXPECT_EQ(packet->source, echo.endpoint());
  EXPECT_EQ(text_of(packet->payload), "by name");
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
