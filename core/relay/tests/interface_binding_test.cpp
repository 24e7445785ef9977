// Pinning in a namespace of our own with two ways out, each a veth pair to a
// peer namespace, and both peers holding the same service address. The route
// prefers side a; a socket pinned to an interface must leave through that
// interface only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "async_test_support.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/relay_connect.hpp"
#include "core/relay/tcp_listener.hpp"
#include "core/relay/udp_leaf_socket.hpp"
#include "relay_test_support.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::relay {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::ip::udp;
using base::testing::run_async;
using test::NetNamespace;
using test::run_command;

constexpr const char* kService = "10.231.9.9";

class TwoWaysOut : public ::testing::Test {
 protected:
  // Each namespace is created only if the one before it exists, so a null side_b_ stands for a
  // failure at any of the three steps. The skip also keeps the test body from running.
  void SetUp() override {
    std::string why;
    client_ = NetNamespace::create("pin", &why);
    if (client_) side_a_ = NetNamespace::create("pin-a", &why);
    if (side_a_) side_b_ = NetNamespace::create("pin-b", &why);
    if (!side_b_) GTEST_SKIP() << "network namespaces cannot be created here: " << why;

    const std::string& c = client_->name();
    for (const auto& [side, ns, subnet, metric] :
         {std::tuple{"a", side_a_.get(), 1, 100}, std::tuple{"b", side_b_.get(), 2, 200}}) {
      run_command(fmt::format("ip link add w{} netns {} type veth peer name p{} netns {}", side, c,
                              side, ns->name()));
      // The address and the link come before the route, because the kernel refuses a gateway that
      // it cannot reach through a device that is up.
      client_->exec(
          fmt::format("ip addr add 10.231.{0}.1/24 dev w{1} && ip link set w{1} up && "
                      "ip route add default via 10.231.{0}.2 dev w{1} metric {2} && "
                      "sysctl -qw net.ipv4.conf.w{1}.rp_filter=0",
                      subnet, side, metric));
      ns->exec(
          fmt::format("ip addr add 10.231.{0}.2/24 dev p{1} && ip link set p{1} up && "
                      "ip addr add {2}/32 dev lo",
                      subnet, side, kService));
    }
    // Replies from the service address come back on the interface the socket
    // is pinned to, not the one the route prefers: no reverse-path filter.
    client_->exec("sysctl -qw net.ipv4.conf.all.rp_filter=0");
    // Interface indexes belong to a namespace, so the lookup has to run inside the client's. Zero
    // means that no such interface exists.
    index_a_ = client_->run([] { return ::if_nametoindex("wa"); });
    index_b_ = client_->run([] { return ::if_nametoindex("wb"); });
    ASSERT_NE(index_a_, 0u);
    ASSERT_NE(index_b_, 0u);
  }

  std::unique_ptr<NetNamespace> client_, side_a_, side_b_;
  unsigned index_a_ = 0, index_b_ = 0;
};

// A TCP listener and a UDP socket on the service address of one side.
struct Peer {
  testing::Listener tcp;
  testing::Fd udp;

  static Peer on(const NetNamespace& ns, std::uint16_t port) {
    return ns.run([port] {
      // Non-blocking, so that a receive on the side that got nothing returns at once instead of
      // hanging the test. Both sockets stay in the namespace they were created in after run
      // returns.
      Peer peer{testing::Listener(ip::make_address(kService), 16, port),
                testing::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
      // Takes the port the listener really got, since the caller may pass 0 to let the kernel
      // choose. TCP and UDP then share one address and port.
      const udp::endpoint local(ip::make_address(kService), peer.tcp.endpoint().port());
      testing::check(::bind(peer.udp.get(), local.data(), local.size()) == 0, "bind udp");
      return peer;
    });
  }
};

TEST_F(TwoWaysOut, PinnedSocketsLeaveOnlyThroughTheirInterface) {
  // Side a picks a free port and side b must repeat it. With the same address and port on both
  // sides, only the route or the pin decides who is reached.
  Peer a = Peer::on(*side_a_, 0);
  const std::uint16_t port = a.tcp.endpoint().port();
  Peer b = Peer::on(*side_b_, port);
  const Address service = Address::ip(ip::make_address(kService), port);

  // The first two cases both end at a, as the route alone would. The third is the one that tells a
  // working pin from an ignored one.
  const struct {
    const char* name;
    std::optional<std::uint64_t> luid;
    bool reaches_b;
  } cases[] = {
      {"not pinned: the preferred route", std::nullopt, false},
      {"pinned to a", index_a_, false},
      {"pinned to b, against the route", index_b_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = testing::make_context({.out_if_luid = c.luid});
    const RelayConnectOptions options{.context = context};
    const config::RelayConfig relay = config::TcpRecord{service};
    std::optional<base::IoError> tcp;
    std::optional<base::IoResult<std::size_t>> sent;
    // The sockets have to be created inside the client's namespace, where the two interfaces and
    // their indexes exist.
    client_->run([&] {
      run_async(
          [&]() -> asio::awaitable<void> {
            SocketInfoSlot slot;
            // Only the error is kept. A finished handshake waits in the listener's queue, so it
            // can be accepted after the coroutine has ended.
            tcp = testing::error_of(co_await connect_relay(relay, options, slot));
            const config::RelayLeaf leaf = &service;
            auto socket = co_await connect_udp_leaf(leaf, *context);
            // ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
            // followed by co_return.
            EXPECT_TRUE(socket.has_value());
            if (!socket) co_return;
            const auto datagram = base::as_bytes("over");
            sent = co_await socket->send(datagram);
          },
          1);
    });
    ASSERT_FALSE(tcp.has_value()) << tcp->debug();
    // The outer optional is still empty if the coroutine left early, and the inner result holds
    // the outcome of the send; both must be good before arrivals are checked.
    ASSERT_TRUE(sent.has_value() && sent->has_value());

    Peer& reached = c.reaches_b ? b : a;
    Peer& other = c.reaches_b ? a : b;
    // Accepting also empties the queue for the next case, as the peers are shared by the whole
    // loop. A connection left at a by the second case would break the zero expected there in the
    // third.
    EXPECT_TRUE(reached.tcp.accept());
    EXPECT_EQ(other.tcp.queued(), 0u);
    ASSERT_TRUE(testing::wait_ready(reached.udp.get(), POLLIN));
    // Larger than the 4 bytes of "over", so a longer datagram would show in the returned length
    // instead of being cut to fit.
    char buf[16];
    EXPECT_EQ(::recv(reached.udp.get(), buf, sizeof buf, 0), 4);
    EXPECT_EQ(::recv(other.udp.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

// With client and server Fast Open enabled in a namespace of our own, and
// cookies not required, the connect sends nothing and the first write carries
// its bytes in the SYN.
TEST(FastOpen, FirstWriteCarriesTheSyn) {
  std::string why;
  auto ns = NetNamespace::create("tfo", &why);
  if (!ns) GTEST_SKIP() << "network namespaces cannot be created here: " << why;
  // 0x1 client, 0x2 server, 0x4 client without cookie, 0x200 server without cookie.
  ns->exec("sysctl -qw net.ipv4.tcp_fastopen=0x207");

  // Starts at the failing value, so a coroutine that leaves early cannot pass the check at the
  // end.
  bool queued_before_write = true;
  std::string received;
  int client_options = 0;
  ns->run([&] {
    run_async(
        [&]() -> asio::awaitable<void> {
          const ip::tcp::endpoint local(ip::make_address("127.0.0.1"), 0);
          const TcpSocketOptions listen_options{.fast_open = true};
          auto listener = co_await bind_tcp_listener(local, listen_options);
          EXPECT_TRUE(listener.has_value());
          if (!listener) co_return;
          const ip::tcp::endpoint target = listener->local_endpoint();
          const SocketOptions options{.tcp = {.fast_open = true}};
          // Success here does not mean that a handshake took place; with Fast Open it is put off
          // until the first write.
          auto stream = co_await tcp_connect_with_options(target, options);
          EXPECT_TRUE(stream.has_value());
          if (!stream) co_return;
          tcp_info info{};
          socklen_t len = sizeof info;
          ::getsockopt(listener->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
          // For a listening socket Linux reports the length of the accept queue in tcpi_unacked.
          // An ordinary connect would already have left 1 here.
          queued_before_write = info.tcpi_unacked != 0;

          const auto hello = base::as_bytes("hello");
          // Must come before the accept: until this write nothing has been sent, and the accept
          // would wait forever in the same coroutine.
          EXPECT_TRUE((co_await base::write_all(*stream, hello)).has_value());
          auto [ec, peer] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          if (ec) co_return;
          std::array<char, 5> buf{};
          auto [read_ec, n] =
              co_await peer.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // One receive is enough because the five bytes arrive together in the SYN. A failed
          // receive gives n as 0 and leaves the text empty.
          received.assign(buf.data(), n);
          // getsockopt overwrites the length with the size it filled in, so it is set again before
          // the second call.
          len = sizeof info;
          ::getsockopt(stream->socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
          client_options = info.tcpi_options;
        },
        1);
  });
  EXPECT_FALSE(queued_before_write);
  EXPECT_EQ(received, "hello");
  // The text alone proves too little, since the kernel resends data that a server did not take
  // from the SYN. This flag is set when the data in the SYN was acknowledged.
  EXPECT_TRUE(client_options & TCPI_OPT_SYN_DATA);
}

}  // namespace
}  // namespace tarnix::core::relay
