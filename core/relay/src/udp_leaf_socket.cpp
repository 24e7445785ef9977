/*
 * Gives the two kinds of UDP leaf, a tarwan one and a plain UDP socket, one datagram interface.
 * connect_udp_leaf picks the kind from the leaf variant and wraps the connected socket; send and
 * recv then forward to the one that value_ holds.
 */
#include "core/relay/udp_leaf_socket.hpp"

#include "core/relay/tarwan_connect.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

// Each operation hands back the variant's own awaitable (plain functions, not
// coroutines, so the capturing visitors are safe here).
asio::awaitable<base::IoResult<std::size_t>> UdpLeafSocket::send(base::ByteSpan datagram) {
  return std::visit([datagram](auto& socket) { return socket.send(datagram); }, value_);
}

asio::awaitable<base::IoResult<std::size_t>> UdpLeafSocket::recv(base::MutableByteSpan buf) {
  return std::visit([buf](auto& socket) { return socket.recv(buf); }, value_);
}

asio::awaitable<base::IoResult<UdpLeafSocket>> connect_udp_leaf(config::RelayLeaf leaf,
                                                                const LeafContext& context) {
  // The leaf is taken by value but carries only pointers, so the config behind them must stay
  // alive until the connect has finished.
  if (const auto* tarwan = std::get_if<const config::TarwanLeaf*>(&leaf)) {
    auto socket = co_await connect_tarwan_udp(**tarwan, context);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    co_return UdpLeafSocket(std::move(*socket));
  }
  const Address& target = *std::get<const Address*>(leaf);
  auto socket = co_await connect_udp_direct(target, context);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return UdpLeafSocket(std::move(*socket));
}

}  // namespace tarnix::core::relay
