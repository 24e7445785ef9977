#include "core/outbound/socks5/udp_associate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/utf8.hpp"
#include "core/outbound/socks5/client.hpp"
#include "core/relay/leaf_socket.hpp"
#include "core/relay/tarwan_connect.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::socks5 {

namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;

namespace {

constexpr std::size_t kFixedHeader = 3;  // RSV RSV FRAG

base::IoError associate_error(const std::string& text) {
  return base::IoError::other(fmt::format("socks5 udp associate err:{}", text));
}

// The IP of the control connection's far end, or none when the socket cannot
// say (the error is of no use to the caller).
std::optional<ip::address> peer_ip_of(relay::LeafStream& control) {
  if (const auto* tarwan = std::get_if<relay::LeafStream::Tarwan>(&control.value()))
    return tarwan->remote().address();
  auto* tcp = std::get_if<relay::LeafStream::Tcp>(&control.value());
  if (!tcp) return std::nullopt;
  boost::system::error_code ec;
  const auto peer = tcp->socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return peer.address();
}

bool is_unspecified(const ip::address& address) {
  return address.is_v4() ? address.to_v4().is_unspecified()
                         : address.to_v6().to_bytes() == ip::address_v6::bytes_type{};
}

// Connects the socket to the relay: an IP at once, a name through the
// system's resolver, trying its addresses in turn; the last failure is
// returned.
asio::awaitable<base::IoResult<void>> connect_to_relay(relay::UdpSocket& socket,
                                                       const Address& relay) {
  if (const auto* at = relay.socket_address()) {
    const udp::endpoint peer(at->ip, at->port);
    co_return socket.connect(peer);
  }
  const auto& domain = *relay.domain_name();
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const auto port_text = std::to_string(domain.port);
  auto results = co_await resolver.async_resolve(domain.name, port_text,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(base::IoError(ec));
  std::optional<base::IoError> last;
  for (const auto& entry : results) {
    auto connected = socket.connect(entry.endpoint());
    if (connected) co_return base::IoResult<void>{};
    last = std::move(connected.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(
      base::IoError::custom(base::IoKind::InvalidInput, "could not resolve to any address"));
}

}  // namespace

base::IoResult<UdpHeader> read_socks5_udp_header(base::ByteSpan datagram) {
  base::ByteReader cursor(datagram);
  if (!cursor.skip(kFixedHeader)) return std::unexpected(base::early_eof());
  const std::uint8_t frag = datagram[2];
  const auto type = cursor.u8();
  if (!type) return std::unexpected(base::early_eof());
  UdpHeader header;
  header.frag = frag;
  switch (*type) {
    case 1: {
      const auto octets = cursor.bytes(4);
      const auto port = cursor.u16_be();
      if (!octets || !port) return std::unexpected(base::early_eof());
      ip::address_v4::bytes_type raw;
      std::copy(octets->begin(), octets->end(), raw.begin());
      header.source = SocketAddress{ip::address_v4(raw), *port};
      break;
    }
    case 4: {
      const auto octets = cursor.bytes(16);
      const auto port = cursor.u16_be();
      if (!octets || !port) return std::unexpected(base::early_eof());
      ip::address_v6::bytes_type raw;
      std::copy(octets->begin(), octets->end(), raw.begin());
      header.source = SocketAddress{ip::address_v6(raw), *port};
      break;
    }
    case 3: {
      const auto length = cursor.u8();
      if (!length) return std::unexpected(base::early_eof());
      const auto name = cursor.bytes(*length);
      const auto port = cursor.u16_be();
      if (!name || !port) return std::unexpected(base::early_eof());
      if (!base::is_valid_utf8(*name))
        return std::unexpected(base::IoError::other("address read error"));
      header.source = DomainName{std::string(base::as_text(*name)), *port};
      break;
    }
    default:
      return std::unexpected(base::IoError::other("address typr not support"));
  }
  header.len = cursor.position();
  return header;
}

Address fix_relay_address(const Address& relay, const std::optional<ip::address>& peer_ip) {
  const auto* at = relay.socket_address();
  if (!at || !peer_ip || !is_unspecified(at->ip)) return relay;
  // The peer's IP alone: no scope of its own socket address.
  if (peer_ip->is_v6()) return Address::ip(ip::address_v6(peer_ip->to_v6().to_bytes()), at->port);
  return Address::ip(*peer_ip, at->port);
}

asio::awaitable<base::IoResult<std::size_t>> Socks5UdpAssociation::send_to(const Address& target,
                                                                           base::ByteSpan payload) {
  auto datagram = write_address_to_buf(0x00, target, payload);
  if (!datagram)
    co_return std::unexpected(
        base::IoError::other(fmt::format("socks5 udp send err:{}", datagram.error().display())));
  const std::size_t header = datagram->size() - payload.size();
  const base::ByteSpan bytes(*datagram);
  auto sent = co_await socket_.send(bytes);
  if (!sent)
    co_return std::unexpected(
        base::IoError::other(fmt::format("socks5 udp send err:{}", sent.error().display())));
  co_return *sent > header ? *sent - header : 0;
}

asio::awaitable<base::IoResult<UdpReceived>> Socks5UdpAssociation::recv_from(
    base::MutableByteSpan buf) {
  auto got = co_await socket_.recv(buf);
  if (!got)
    co_return std::unexpected(
        base::IoError::other(fmt::format("socks5 udp recv  err:{}", got.error().display())));
  const base::ByteSpan datagram(buf.first(*got));
  auto header = read_socks5_udp_header(datagram);
  if (!header)
    co_return std::unexpected(
        base::IoError::other(fmt::format("socks5 udp recv  err:{}", header.error().display())));
  const std::size_t payload = *got - header->len;
  std::memmove(buf.data(), buf.data() + header->len, payload);
  co_return UdpReceived{payload, std::move(header->source)};
}

// The association's socket through the control connection's tarwan tunnel:
// opened before the request, which names its port, and connected to the
// relay (IPv4 only, as the tunnel) after the reply.
asio::awaitable<base::IoResult<Socks5UdpAssociation>> associate_through_tarwan(
    const relay::LeafContext& context, relay::LeafStream control,
    const std::optional<config::Socks5AuthSpec>& auth) {
  const auto& stream = std::get<relay::LeafStream::Tarwan>(control.value());
  auto socket = co_await relay::open_tarwan_udp(stream.tunnel_ref(), std::nullopt);
  if (!socket) co_return std::unexpected(associate_error(socket.error().display()));
  const Address request = Address::ip(ip::address_v4::any(), socket->local().port());
  auto bound = co_await socks5_handshake(control, Command::UdpAssociate, request, auth);
  if (!bound) co_return std::unexpected(associate_error(bound.error().display()));
  const Address relay_address = fix_relay_address(*bound, peer_ip_of(control));
  auto at = co_await relay::resolve_tarwan_target(context, relay_address);
  if (!at) co_return std::unexpected(associate_error(at.error().display()));
  if (auto connected = socket->connect(udp::endpoint(at->address(), at->port())); !connected)
    co_return std::unexpected(associate_error(connected.error().display()));
  co_return Socks5UdpAssociation(relay::UdpLeafSocket(std::move(*socket)), std::move(control));
}

asio::awaitable<base::IoResult<Socks5UdpAssociation>> socks5_udp_associate(
    const relay::LeafContext& context, const config::RelayConfig& relay,
    const std::optional<config::Socks5AuthSpec>& auth, const Address& server,
    std::optional<std::uint16_t> mtu) {
  const config::RelayLeaf leaf = config::relay_leaf_of(relay);
  if (std::holds_alternative<const config::TarwanLeaf*>(leaf)) {
    // The tunnel has its own MTU.
    auto tunneled = co_await relay::connect_tcp_leaf(leaf, context);
    if (!tunneled) co_return std::unexpected(associate_error(tunneled.error().display()));
    co_return co_await associate_through_tarwan(context, std::move(*tunneled), auth);
  }
  auto tcp = co_await relay::connect_tcp_direct(server, context);
  if (!tcp) co_return std::unexpected(associate_error(tcp.error().display()));
  relay::LeafStream control(std::move(*tcp));
  const auto peer_ip = peer_ip_of(control);

  // Always IPv4 and the wildcard: the request names only the port the server
  // should expect datagrams from.
  const udp::endpoint any(ip::address_v4::any(), 0);
  auto socket = co_await relay::bind_udp_with_options(any, context.socket_options);
  if (!socket) co_return std::unexpected(associate_error(socket.error().display()));
  if (mtu) {
    const int fd = socket->socket().native_handle();
    if (auto set = relay::set_user_mtu(false, fd, *mtu); !set)
      co_return std::unexpected(associate_error(set.error().display()));
  }
  auto local = socket->local_address();
  if (!local) co_return std::unexpected(associate_error(local.error().display()));
  const Address request = Address::ip(local->address(), local->port());

  auto bound = co_await socks5_handshake(control, Command::UdpAssociate, request, auth);
  if (!bound) co_return std::unexpected(associate_error(bound.error().display()));

  const Address relay_address = fix_relay_address(*bound, peer_ip);
  if (auto connected = co_await connect_to_relay(*socket, relay_address); !connected)
    co_return std::unexpected(associate_error(connected.error().display()));
  co_return Socks5UdpAssociation(relay::UdpLeafSocket(std::move(*socket)), std::move(control));
}

}  // namespace tarnix::core::socks5
