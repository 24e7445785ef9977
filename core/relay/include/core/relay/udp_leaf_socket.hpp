// The UDP leaf of an outbound's datagram path: an OS UDP socket connected to
// the server, or a UDP socket through a tarwan tunnel towards it. Send and
// receive may run in different tasks at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "base/byte_stream.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/tarwan_udp_socket.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::relay {

class UdpLeafSocket final : public base::DatagramSocket {
 public:
  using Os = UdpSocket;
  using Tarwan = TarwanUdpSocket;
  using Variant = std::variant<Os, Tarwan>;

  explicit UdpLeafSocket(Os socket) : value_(std::move(socket)) {}
  explicit UdpLeafSocket(Tarwan socket) : value_(std::move(socket)) {}
  UdpLeafSocket(UdpLeafSocket&&) noexcept = default;
  UdpLeafSocket& operator=(UdpLeafSocket&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> send(base::ByteSpan datagram) override;
  boost::asio::awaitable<base::IoResult<std::size_t>> recv(base::MutableByteSpan buf) override;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

 private:
  Variant value_;
};

// Opens the UDP leaf towards a server: a plain address with
// connect_udp_direct (the Os variant), a tarwan leaf with connect_tarwan_udp
// (the Tarwan variant).
boost::asio::awaitable<base::IoResult<UdpLeafSocket>> connect_udp_leaf(config::RelayLeaf leaf,
                                                                       const LeafContext& context);

}  // namespace tarnix::core::relay
