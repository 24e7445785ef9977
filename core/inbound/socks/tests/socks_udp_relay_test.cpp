// The SOCKS5 UDP relay on a real loopback socket, seen from a plain UDP
// client that writes RFC 1928 datagrams by hand: what is relayed and what is
// dropped, replies from remotes the client never wrote to, and the end of an
// association by eviction and by expiry (on a manual clock).
#include "core/inbound/socks/socks_udp_relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async_test_support.hpp"
#include "base/task.hpp"
#include "test_support/hex.hpp"
#include "test_support/plain_udp.hpp"
#include "test_support/temp_dir.hpp"
#include "udp_association_support.hpp"

namespace tarnix::core::inbound::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Bytes;
using proxy::testing::kDirectIp;
using proxy::testing::kRejectIp;
using test::hex;
using namespace std::chrono_literals;

const asio::ip::address kRelayLoopback = asio::ip::make_address("127.0.0.1");

using test::PlainUdp;

// RSV RSV FRAG, then an IPv4 address in wire form.
Bytes header(const udp::endpoint& target, const Bytes& rsv_frag = hex("00 00 00")) {
  Bytes out = rsv_frag;
  out.push_back(0x01);
  const auto ip = target.address().to_v4().to_bytes();
  out.insert(out.end(), ip.begin(), ip.end());
  out.push_back(static_cast<std::uint8_t>(target.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port() & 0xff));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes payload_of(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// The relay on its own loop thread. Routing: 127.0.0.2 direct, 127.0.0.3
// rejected, the rest direct as well (proxy mode 2).
class RunningRelay {
 public:
  explicit RunningRelay(std::optional<std::size_t> capacity = std::nullopt,
                        std::shared_ptr<base::Clock> clock = nullptr) {
    auto socket =
        std::make_shared<relay::UdpSocket>(udp::socket(io_, udp::endpoint(kRelayLoopback, 0)));
    address_ = *socket->local_address();
    proxy::InboundContext context{.app = proxy::testing::routing_context(dir_, 2),
                                  .outbound = [] { return std::optional<ResolvedOutbound>(); }};
    if (clock) context.clock = std::move(clock);
    task_ = base::spawn(io_.get_executor(),
                        socks_udp_relay_task(SocksUdpServer{.socket = std::move(socket),
                                                            .context = std::move(context),
                                                            .capacity = capacity,
                                                            .ttl = std::nullopt}));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningRelay() {
    asio::post(io_, [this] { task_.abort(); });
    for (int i = 0; i < 200 && !task_.is_finished(); ++i)
      std::this_thread::sleep_for(10ms);
    io_.stop();
    thread_.join();
  }
  const udp::endpoint& address() const { return address_; }

  // Runs `f` on the relay's loop and waits for it.
  template <class F>
  void on_loop(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  test::TempDir dir_{"socks-udp"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  udp::endpoint address_;
  base::Task<void> task_;
  std::thread thread_;
};

// A remote on 127.0.0.2: receives what the relay forwards and tells where it
// came from.
struct Remote {
  PlainUdp socket{kDirectIp};
  udp::endpoint address() const { return socket.local(); }
};

TEST(SocksUdpRelay, RelaysWellFormedDatagramsAndDropsTheRest) {
  RunningRelay relay;
  Remote remote;
  const udp::endpoint target = remote.address();
  const udp::endpoint rejected(kRejectIp, target.port());
  // The largest datagram a client can send over IPv4 is 65507 bytes; the
  // reply carries the same header length, so it fits as well.
  const std::size_t largest = 65507 - header(target).size();
  const struct {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> forwarded;  // what the remote gets; unset: nothing
  } cases[] = {
      {"1 byte", cat(header(target), hex("2a")), hex("2a")},
      {"1400 bytes", cat(header(target), payload_of(1400, 1)), payload_of(1400, 1)},
      {"largest", cat(header(target), payload_of(largest, 2)), payload_of(largest, 2)},
      {"header only", header(target), Bytes{}},
      {"any RSV", cat(header(target, hex("ff ff 00")), hex("01")), hex("01")},
      {"a fragment", cat(header(target, hex("00 00 01")), hex("02")), std::nullopt},
      {"2 bytes", hex("00 00"), std::nullopt},
      {"ATYP 02", cat(hex("00 00 00 02 7f000002"), hex("0035 03")), std::nullopt},
      {"short IPv4 address", hex("00 00 00 01 7f00"), std::nullopt},
      {"rejected by the rules", cat(header(rejected), hex("04")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainUdp client;
    client.send_to(c.datagram, relay.address());
    auto got = remote.socket.receive(c.forwarded ? 2000ms : 300ms);
    if (!c.forwarded) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *c.forwarded);
    // The answer comes back wrapped, naming the remote as its source.
    remote.socket.send_to(got->first, got->second);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, relay.address());
    EXPECT_EQ(reply->first, cat(header(target), *c.forwarded));
  }
}

TEST(SocksUdpRelay, RepliesFromAnyRemoteReachTheClientUntilEvicted) {
  RunningRelay relay(1);
  Remote remote;
  Remote stranger;
  PlainUdp first;
  first.send_to(cat(header(remote.address()), hex("01")), relay.address());
  auto got = remote.socket.receive();
  ASSERT_TRUE(got);
  const udp::endpoint association = got->second;

  // A remote the client never wrote to answers the association's socket.
  stranger.socket.send_to(hex("aa"), association);
  auto reply = first.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, cat(header(stranger.address()), hex("aa")));

  // A second client fills the one-entry cache: the first one's association
  // ends, and with it the socket the remotes answered.
  PlainUdp second;
  second.send_to(cat(header(remote.address()), hex("02")), relay.address());
  ASSERT_TRUE(remote.socket.receive());
  for (int i = 0; i < 3; ++i)
    stranger.socket.send_to(hex("bb"), association);
  EXPECT_FALSE(first.receive(300ms));

  // Coming back makes a new association.
  first.send_to(cat(header(remote.address()), hex("03")), relay.address());
  got = remote.socket.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hex("03"));
}

TEST(SocksUdpRelay, AssociationsExpireUnlessTrafficKeepsThemFresh) {
  auto clock = std::make_shared<base::ManualClock>();
  RunningRelay relay(std::nullopt, clock);
  Remote remote;
  const auto advance = [&](std::chrono::seconds by) { relay.on_loop([&] { clock->advance(by); }); };

  // Kept: a reply at 200 s refreshes the association through its keep-alive
  // (sent on its next one-second tick), so it outlives the 300 s since the
  // client's datagram.
  PlainUdp kept;
  kept.send_to(cat(header(remote.address()), hex("01")), relay.address());
  auto got = remote.socket.receive();
  ASSERT_TRUE(got);
  const udp::endpoint kept_association = got->second;
  advance(200s);
  remote.socket.send_to(hex("0a"), kept_association);
  ASSERT_TRUE(kept.receive());
  std::this_thread::sleep_for(1500ms);  // the association's keep-alive tick
  advance(200s);
  remote.socket.send_to(hex("0b"), kept_association);
  auto reply = kept.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, cat(header(remote.address()), hex("0b")));

  // Expired: nothing for longer than 300 s ends the association and closes
  // its socket.
  PlainUdp idle;
  idle.send_to(cat(header(remote.address()), hex("02")), relay.address());
  got = remote.socket.receive();
  ASSERT_TRUE(got);
  const udp::endpoint idle_association = got->second;
  advance(301s);
  advance(301s);
  for (int i = 0; i < 3; ++i)
    remote.socket.send_to(hex("0c"), idle_association);
  EXPECT_FALSE(idle.receive(300ms));
}

TEST(SocksUdpRelay, ReplyHeaderNamesTheSourceAsIpv4WhenMapped) {
  PlainUdp client;
  const SocketAddress to{client.local().address(), client.local().port()};
  const struct {
    const char* name;
    Address source;
    std::optional<Bytes> header;  // unset: the reply cannot be written
  } cases[] = {
      {"mapped", Address::ip(asio::ip::make_address("::ffff:192.0.2.53"), 53),
       hex("00 00 00 01 c0000235 0035")},
      {"IPv6", Address::ip(asio::ip::make_address("2001:db8::1"), 443),
       hex("00 00 00 04 20010db8000000000000000000000001 01bb")},
      {"name", Address::domain("a.test", 80), hex("00 00 00 03 06 612e74657374 0050")},
      {"name over 255 bytes", Address::domain(std::string(256, 'a'), 80), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::IoResult<void>> sent;
    base::testing::run_async([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      relay::UdpSocket socket(udp::socket(ex, udp::endpoint(kRelayLoopback, 0)));
      sent = co_await send_socks5_udp_reply(socket, to, c.source, hex("99"));
    });
    ASSERT_TRUE(sent);
    if (!c.header) {
      EXPECT_FALSE(*sent);
      continue;
    }
    ASSERT_TRUE(*sent) << sent->error().display();
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, cat(*c.header, hex("99")));
  }
}

}  // namespace
}  // namespace tarnix::core::inbound::socks
