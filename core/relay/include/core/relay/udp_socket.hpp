// OS UDP sockets of the core: bound and pinned by the same SocketOptions as
// the TCP leaf, with path-MTU discovery set, and a connected UDP leaf towards
// a resolved server.
//
// An ICMP port-unreachable answer never fails a later send or receive: Linux
// reports one on a connected UDP socket as ECONNREFUSED on a later call (the
// next receive, on some kernels the next send), and UdpSocket takes that
// report and makes the call again, so a server that was briefly down does not
// end a datagram path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/byte_stream.hpp"
#include "core/common/address.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/socket_options.hpp"

namespace tarnix::core::relay {

class UdpSocket {
 public:
  explicit UdpSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // Sets the one peer: sends go there and only its datagrams are received.
  base::IoResult<void> connect(const boost::asio::ip::udp::endpoint& peer);

  // On a connected socket.
  boost::asio::awaitable<base::IoResult<std::size_t>> send(base::ByteSpan datagram);
  boost::asio::awaitable<base::IoResult<std::size_t>> recv(base::MutableByteSpan buf);
  // A datagram already queued, received without waiting; nothing when none
  // is (an ICMP refusal counts as none, as recv() takes it too).
  std::optional<base::IoResult<std::size_t>> try_recv(base::MutableByteSpan buf);

  boost::asio::awaitable<base::IoResult<std::size_t>> send_to(
      base::ByteSpan datagram, const boost::asio::ip::udp::endpoint& to);
  boost::asio::awaitable<base::IoResult<std::pair<std::size_t, boost::asio::ip::udp::endpoint>>>
  recv_from(base::MutableByteSpan buf);

  base::IoResult<boost::asio::ip::udp::endpoint> local_address() const;

  // The socket itself, for a QUIC endpoint that drives it.
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

// The path-MTU discovery settings by their meaning (the values are those the
// callers pass):
//   0  not set: the kernel's per-socket default (IP_PMTUDISC_WANT: discover
//      the path MTU, fragment locally when a datagram is larger)
//   1  do: set DF, never fragment (IP_PMTUDISC_DO)
//   2  don't: never set DF (IP_PMTUDISC_DONT)
// Any other value fails with EINVAL.
inline constexpr std::uint32_t kMtuDiscoverNotSet = 0;
inline constexpr std::uint32_t kMtuDiscoverDo = 1;
inline constexpr std::uint32_t kMtuDiscoverDont = 2;

// IP_MTU_DISCOVER at the IPv4 level, then, for an IPv6 socket, also
// IPV6_MTU_DISCOVER; stops at the first failure.
base::IoResult<void> set_mtu_discover(bool ipv6, int fd, std::uint32_t value);

// For a datagram path that keeps its own MTU: path-MTU discovery off
// (value 2; its failure is returned). Linux has no per-socket MTU ceiling to
// set beside it (IP_MTU is read-only), so `mtu` is not handed to the kernel:
// the path sizes its datagrams itself and the kernel fragments larger ones.
base::IoResult<void> set_user_mtu(bool ipv6, int fd, std::uint16_t mtu);

// Binds a UDP socket to `local`, sets path-MTU discovery to "do" (a failure
// is ignored) and pins it to out_if_luid when that is set (a failure closes
// the socket and is returned).
boost::asio::awaitable<base::IoResult<UdpSocket>> bind_udp_with_options(
    const boost::asio::ip::udp::endpoint& local, const SocketOptions& options);

// A socket for talking to a remote of `family`: bound to (bind_addr, 0) when
// bind_addr has that family, else to the wildcard address of the family
// (0.0.0.0 or ::).
boost::asio::awaitable<base::IoResult<UdpSocket>> udp_socket_for(Family family,
                                                                 const SocketOptions& options);

// Resolves the target, opens udp_socket_for its family and connects to it, so
// the kernel drops datagrams from other sources. Errors are returned
// unchanged.
boost::asio::awaitable<base::IoResult<UdpSocket>> connect_udp_direct(const Address& target,
                                                                     const LeafContext& context);

// A socket for a local server: bound and with path-MTU discovery "do", never
// pinned.
boost::asio::awaitable<base::IoResult<UdpSocket>> bind_udp_socket(
    const boost::asio::ip::udp::endpoint& local);

}  // namespace tarnix::core::relay
