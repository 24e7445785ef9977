// The service's own sockets stay out of the adapter: a socket pinned to the
// physical interface the way the leaf connects pin theirs is routed through
// that interface although the capture routes cover its destination, while an
// unpinned one enters the adapter.
//
// Namespace A holds the adapter and a veth link "phys0" (its default route);
// namespace B is the outside world behind phys0 and owns 198.51.100.7.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "async_test_support.hpp"
#include "base/clock.hpp"
#include "base/unique_fd.hpp"
#include "core/inbound/tun/tun_device.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/udp_socket.hpp"
#include "test_support/net_namespace.hpp"
#include "tun_test_packets.hpp"

namespace tarnix::core::inbound::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;

const auto kPinnedOutside = asio::ip::make_address_v4("198.51.100.7");
constexpr std::uint16_t kTcpPort = 8443;
constexpr std::uint16_t kUdpPort = 5353;

// The outside's sockets, made inside B.
struct OutsidePeers {
  base::UniqueFd listener;
  base::UniqueFd datagrams;
};

OutsidePeers open_outside_peers() {
  OutsidePeers peers{base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                     base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
  const tcp::endpoint stream_at(kPinnedOutside, kTcpPort);
  const udp::endpoint datagram_at(kPinnedOutside, kUdpPort);
  if (::bind(peers.listener.get(), stream_at.data(), stream_at.size()) != 0 ||
      ::listen(peers.listener.get(), 8) != 0 ||
      ::bind(peers.datagrams.get(), datagram_at.data(), datagram_at.size()) != 0)
    throw std::runtime_error("outside sockets");
  const timeval limit{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(peers.datagrams.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return peers;
}

std::string receive_text(const base::UniqueFd& fd) {
  char buffer[512];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
}

asio::awaitable<std::optional<testing::Ipv4Facts>> next_pinned_udp_to(TunDevice& device,
                                                                      udp::endpoint to) {
  base::Bytes buffer(2048);
  for (;;) {
    auto got = co_await device.receive(buffer);
    if (!got) co_return std::nullopt;
    auto facts = testing::read_ipv4(base::ByteSpan(buffer).first(*got));
    if (facts && facts->protocol == 17 && facts->destination == to.address() &&
        facts->destination_port == to.port())
      co_return facts;
  }
}

asio::awaitable<void> check_pinning(const OutsidePeers& outside) {
  auto ex = co_await asio::this_coro::executor;
  TunAdapterConfig config{.name = "tarnix",
                          .address = make_address("10.10.0.10"),
                          .netmask = make_address("255.255.255.0"),
                          .gateway = make_address("10.10.0.1")};
  auto created = co_await create_tun_adapter(ex, std::move(config));
  if (!created) {
    ADD_FAILURE() << tun_create_error_text(created.error());
    co_return;
  }
  const relay::SocketOptions pinned{.out_if_luid = ::if_nametoindex("phys0")};
  const relay::SocketOptions unpinned{};
  base::SteadyClock clock;

  // A pinned TCP leaf connects: its handshake went through phys0 (through the
  // adapter nobody would answer it).
  auto connected = co_await base::with_timeout(
      clock, std::chrono::seconds(5),
      relay::tcp_connect_with_options(tcp::endpoint(kPinnedOutside, kTcpPort), pinned));
  EXPECT_TRUE(connected.has_value() && connected->has_value())
      << "the pinned TCP connect did not reach the outside";

  // A pinned UDP socket's datagram arrives outside.
  const std::string text = "pinned datagram";
  const auto payload =
      base::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto pinned_udp = co_await relay::udp_socket_for(relay::Family::v4, pinned);
  if (!pinned_udp) {
    ADD_FAILURE() << pinned_udp.error().display();
    co_return;
  }
  auto sent = co_await pinned_udp->send_to(payload, udp::endpoint(kPinnedOutside, kUdpPort));
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(receive_text(outside.datagrams), text);

  // The same datagram from an unpinned socket enters the adapter instead.
  auto free_udp = co_await relay::udp_socket_for(relay::Family::v4, unpinned);
  if (!free_udp) {
    ADD_FAILURE() << free_udp.error().display();
    co_return;
  }
  sent = co_await free_udp->send_to(payload, udp::endpoint(kPinnedOutside, kUdpPort));
  EXPECT_TRUE(sent.has_value());
  auto captured = co_await base::with_timeout(
      clock, std::chrono::seconds(5),
      next_pinned_udp_to(*created, udp::endpoint(kPinnedOutside, kUdpPort)));
  EXPECT_TRUE(captured.has_value() && captured->has_value())
      << "the unpinned datagram did not enter the adapter";
  if (captured && *captured) {
    EXPECT_EQ((*captured)->udp_payload, text);
  }
}

TEST(InterfacePinningTest, PinnedSocketsBypassTheCaptureRoutes) {
  std::string why;
  auto outside = test::NetNamespace::create("tpinb", &why);
  auto inside = outside ? test::NetNamespace::create("tpina", &why) : nullptr;
  if (!inside) GTEST_SKIP() << "no network namespace: " << why;
  inside->exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
  inside->exec("ip link add phys0 type veth peer name peer0 netns " + outside->name());
  inside->exec(
      "ip addr add 192.0.2.1/24 dev phys0 && ip link set phys0 up && "
      "ip route add default via 192.0.2.2");
  outside->exec(
      "ip addr add 192.0.2.2/24 dev peer0 && ip link set peer0 up && "
      "ip addr add 198.51.100.7/32 dev lo");

  const OutsidePeers peers = outside->run(open_outside_peers);
  inside->run([&] { base::testing::run_async([&] { return check_pinning(peers); }, 1); });
}

}  // namespace
}  // namespace tarnix::core::inbound::tun
