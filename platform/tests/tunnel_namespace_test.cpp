// A tunnel's namespace as its sockets and the tunnel task see it: a UDP
// datagram and a TCP SYN sent inside come out of the TUN device from the
// tunnel address (the SYN's MSS from the MTU), a packet written into the
// device reaches the socket, IPv6 goes nowhere, and a new address takes over.
#include "platform/tunnel_namespace.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace tarnix::platform {
namespace {

using boost::asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_packet(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  Bytes b(65536);
  const ssize_t n = ::read(fd, b.data(), b.size());
  if (n <= 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

// The next IPv4 packet of this protocol (the kernel may send others first).
std::optional<Bytes> next_of(int fd, std::uint8_t protocol) {
  for (int i = 0; i < 10; ++i) {
    auto p = read_packet(fd);
    if (!p) return std::nullopt;
    if (p->size() >= 20 && ((*p)[0] >> 4) == 4 && (*p)[9] == protocol) return p;
  }
  return std::nullopt;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  if (n % 2) sum += std::uint32_t{data[n - 1]} << 8;
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(TunnelNamespace, CarriesPacketsBetweenSocketsAndTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns =
      TunnelNamespace::create(make_address_v4("10.77.0.2"), make_address_v4("10.77.0.1"), 1396);
  ASSERT_TRUE(ns) << ns.error().display();
  base::UniqueFd tun = (*ns)->take_tun();
  ASSERT_TRUE(tun);

  // UDP out: the datagram leaves through the device from the tunnel address.
  auto udp = (*ns)->make_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(udp) << udp.error().display();
  const sockaddr_in far = endpoint("192.0.2.9", 7);
  ASSERT_EQ(::sendto(udp->get(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&far), sizeof far),
            2);
  auto out = next_of(tun.get(), 17);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin() + 12, out->begin() + 16), (Bytes{10, 77, 0, 2}));
  EXPECT_EQ(Bytes(out->begin() + 16, out->begin() + 20), (Bytes{192, 0, 2, 9}));
  const std::uint16_t local_port = static_cast<std::uint16_t>((*out)[20] << 8 | (*out)[21]);

  // UDP in: the answer written into the device reaches the socket.
  Bytes in = {0x45,
              0,
              0,
              30,
              0,
              0,
              0x40,
              0,
              64,
              17,
              0,
              0,
              192,
              0,
              2,
              9,
              10,
              77,
              0,
              2,
              0,
              7,
              static_cast<std::uint8_t>(local_port >> 8),
              static_cast<std::uint8_t>(local_port),
              0,
              10,
              0,
              0,
              'h',
              'o'};
  const std::uint16_t sum = checksum(in.data(), 20);
  in[10] = static_cast<std::uint8_t>(sum >> 8);
  in[11] = static_cast<std::uint8_t>(sum);
  ASSERT_EQ(::write(tun.get(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  pollfd p{udp->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char got[8] = {};
  EXPECT_EQ(::recv(udp->get(), got, sizeof got, 0), 2);
  EXPECT_EQ(std::string_view(got, 2), "ho");

  // TCP: the SYN offers an MSS of the MTU less 40.
  auto tcp = (*ns)->make_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_TRUE(tcp);
  const sockaddr_in web = endpoint("192.0.2.9", 80);
  ::connect(tcp->get(), reinterpret_cast<const sockaddr*>(&web), sizeof web);
  auto syn = next_of(tun.get(), 6);
  ASSERT_TRUE(syn);
  const std::size_t options = 20 + 20;
  ASSERT_GT(syn->size(), options + 3);
  EXPECT_EQ((*syn)[options], 2);  // MSS first
  EXPECT_EQ((*syn)[options + 2] << 8 | (*syn)[options + 3], 1356);

  // IPv6 has no route at all.
  auto v6 = (*ns)->make_socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_TRUE(v6);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(7);
  ::inet_pton(AF_INET6, "2001:db8::9", &six.sin6_addr);
  EXPECT_NE(::connect(v6->get(), reinterpret_cast<const sockaddr*>(&six), sizeof six), 0);

  // A new address: datagrams leave from it.
  ASSERT_TRUE((*ns)->readdress(make_address_v4("10.77.0.3"), make_address_v4("10.77.0.1")));
  auto udp2 = (*ns)->make_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(udp2);
  ASSERT_EQ(::sendto(udp2->get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&far), sizeof far),
            1);
  out = next_of(tun.get(), 17);
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin() + 12, out->begin() + 16), (Bytes{10, 77, 0, 3}));
}

}  // namespace
}  // namespace tarnix::platform
