/*
 * Makes UDP sockets and moves datagrams through them. Each socket made here starts in bind_udp;
 * bind_udp_with_options adds the pin to an interface, udp_socket_for chooses the local address for
 * a family, and connect_udp_direct resolves a target and fixes it as the peer. The transfer
 * methods share one rule: a connection-refused report is about an earlier datagram, so the call is
 * repeated and the caller never sees the report.
 */
#include "core/relay/udp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

#include "core/relay/leaf_socket.hpp"
#include "socket_calls.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::throw_if_aborted;

namespace {

// The report of an ICMP port-unreachable that answered an earlier datagram.
// Reading it cleared it, so the call is made again.
bool is_icmp_refusal(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused;
}

// The not-set value maps to a real mode, so passing it writes the option instead of leaving it
// alone. An unknown value gives nothing, which set_mtu_discover reports as EINVAL.
std::optional<int> ipv4_pmtudisc(std::uint32_t value) {
  switch (value) {
    case kMtuDiscoverNotSet:
      return IP_PMTUDISC_WANT;
    case kMtuDiscoverDo:
      return IP_PMTUDISC_DO;
    case kMtuDiscoverDont:
      return IP_PMTUDISC_DONT;
    default:
      return std::nullopt;
  }
}

// Must accept exactly the values that ipv4_pmtudisc accepts, because set_mtu_discover checks only
// the IPv4 answer.
std::optional<int> ipv6_pmtudisc(std::uint32_t value) {
  switch (value) {
    case kMtuDiscoverNotSet:
      return IPV6_PMTUDISC_WANT;
    case kMtuDiscoverDo:
      return IPV6_PMTUDISC_DO;
    case kMtuDiscoverDont:
      return IPV6_PMTUDISC_DONT;
    default:
      return std::nullopt;
  }
}

// Bind and path-MTU discovery, the steps every UDP socket made here shares.
// Nothing has to switch off the reporting of ICMP port-unreachable answers as
// receive errors: UdpSocket takes those reports itself.
asio::awaitable<base::IoResult<UdpSocket>> bind_udp(const udp::endpoint& local) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = detail::open_socket<udp::socket>(ex, local.protocol());
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  boost::system::error_code ec;
  socket->bind(local, ec);
  if (ec) co_return std::unexpected(base::IoError(ec));
  // A socket without DF still works; the setting is best effort.
  (void)set_mtu_discover(local.address().is_v6(), socket->native_handle(), kMtuDiscoverDo);
  co_return UdpSocket(std::move(*socket));
}

}  // namespace

// Connecting a datagram socket only records the peer and sends nothing, so there is nothing to
// wait for. From then on send and recv work without an address, and the kernel drops datagrams
// from other senders.
base::IoResult<void> UdpSocket::connect(const udp::endpoint& peer) {
  boost::system::error_code ec;
  socket_.connect(peer, ec);
  if (ec) return std::unexpected(base::IoError(ec));
  return {};
}

// Needs a connected socket. A call that reports a refusal has not sent its datagram, so the repeat
// does not send it twice.
asio::awaitable<base::IoResult<std::size_t>> UdpSocket::send(base::ByteSpan datagram) {
  for (;;) {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(datagram.data(), datagram.size()),
                                               asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (is_icmp_refusal(ec)) continue;
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return n;
  }
}

// One call takes one datagram: what does not fit in the buffer is lost, and a result of 0 is an
// empty datagram, not the end of a stream.
asio::awaitable<base::IoResult<std::size_t>> UdpSocket::recv(base::MutableByteSpan buf) {
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (is_icmp_refusal(ec)) continue;
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return n;
  }
}

// Takes a queued datagram without waiting; nothing means that none is queued. If a refusal report
// is pending ahead of a 100-byte datagram, the first receive fails and clears the report, and the
// second returns 100.
std::optional<base::IoResult<std::size_t>> UdpSocket::try_recv(base::MutableByteSpan buf) {
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    const boost::system::error_code ec(error, boost::system::system_category());
    if (error == EINTR || is_icmp_refusal(ec)) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(base::IoError(ec));
  }
}

// The variant for sockets without a fixed peer. The endpoint is held by reference across the wait,
// so the caller must keep it alive until the send has finished.
asio::awaitable<base::IoResult<std::size_t>> UdpSocket::send_to(base::ByteSpan datagram,
                                                                const udp::endpoint& to) {
  for (;;) {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()),
                                                  to, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (is_icmp_refusal(ec)) continue;
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return n;
  }
}

asio::awaitable<base::IoResult<std::pair<std::size_t, udp::endpoint>>> UdpSocket::recv_from(
    base::MutableByteSpan buf) {
  for (;;) {
    // Lives in the coroutine frame, so it is still there when the receive completes and fills it
    // in.
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                       asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    if (is_icmp_refusal(ec)) continue;
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return std::pair{n, from};
  }
}

base::IoResult<udp::endpoint> UdpSocket::local_address() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(base::IoError(ec));
  return endpoint;
}

base::IoResult<void> set_mtu_discover(bool ipv6, int fd, std::uint32_t value) {
  auto v4 = ipv4_pmtudisc(value);
  // An unknown value is refused before either option is touched.
  if (!v4) return std::unexpected(detail::os_error(EINVAL));
  // An IPv6 socket gets this option too: what it sends to IPv4-mapped addresses goes out as IPv4
  // and follows the IPv4 setting.
  if (auto set = detail::set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, *v4); !set) return set;
  // The second map holds a value here, because both accept the same three inputs and the IPv4 one
  // has already passed.
  if (ipv6)
    return detail::set_int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, *ipv6_pmtudisc(value));
  return {};
}

// Switches path-MTU discovery off, so the kernel may fragment a datagram that is too large for the
// path instead of refusing it. This replaces the don't-fragment mode that bind_udp asked for.
base::IoResult<void> set_user_mtu(bool ipv6, int fd, std::uint16_t /*mtu*/) {
  return set_mtu_discover(ipv6, fd, kMtuDiscoverDont);
}

asio::awaitable<base::IoResult<UdpSocket>> bind_udp_with_options(const udp::endpoint& local,
                                                                 const SocketOptions& options) {
  auto socket = co_await bind_udp(local);
  if (!socket) co_return std::move(socket);
  // Unlike the MTU setting in bind_udp, the pin is not best effort: if it fails, the socket is
  // dropped, so that nothing leaves through another interface.
  if (options.out_if_luid) {
    if (auto pinned =
            bind_to_interface_luid(socket->socket().native_handle(), *options.out_if_luid);
        !pinned)
      co_return std::unexpected(std::move(pinned.error()));
  }
  co_return std::move(socket);
}

asio::awaitable<base::IoResult<UdpSocket>> udp_socket_for(Family family,
                                                          const SocketOptions& options) {
  asio::ip::address ip;
  // A configured address of the other family is passed over, not an error: an IPv4 bind_addr with
  // an IPv6 target binds to the IPv6 wildcard.
  if (options.bind_addr && family_of(*options.bind_addr) == family) {
    ip = *options.bind_addr;
    if (ip.is_v6()) {
      auto v6 = ip.to_v6();
      // A scope id ties an IPv6 address to one interface by its index; clearing it leaves the
      // choice of interface to out_if_luid.
      v6.scope_id(0);
      ip = v6;
    }
  } else if (family == Family::v4) {
    ip = asio::ip::address_v4::any();
  } else {
    ip = asio::ip::address_v6::any();
  }
  // Port 0 lets the kernel pick a free port.
  const udp::endpoint local(ip, 0);
  co_return co_await bind_udp_with_options(local, options);
}

asio::awaitable<base::IoResult<UdpSocket>> connect_udp_direct(const Address& target,
                                                              const LeafContext& context) {
  auto resolved = co_await resolve_target(context, target);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The family follows the resolved address, not the target as written, since a socket has to
  // match the address it connects to.
  const Family family = family_of(resolved->ip);
  auto socket = co_await udp_socket_for(family, context.socket_options);
  if (!socket) co_return std::move(socket);
  if (auto connected = socket->connect(udp::endpoint(resolved->ip, resolved->port)); !connected)
    co_return std::unexpected(std::move(connected.error()));
  co_return std::move(socket);
}

asio::awaitable<base::IoResult<UdpSocket>> bind_udp_socket(const udp::endpoint& local) {
  co_return co_await bind_udp(local);
}

}  // namespace tarnix::core::relay
