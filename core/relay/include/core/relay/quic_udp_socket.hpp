// The UDP socket under a QUIC connection: the service's own OS socket on the
// physical interface, or a socket of a tarwan tunnel towards the server. Both
// are kernel sockets, so the connection's task waits on either for reading
// and sends and reads without blocking, the same way; only the tunnel can
// end under it, with its close reason.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <variant>

#include "base/io_error.hpp"
#include "core/relay/tarwan_udp_socket.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::relay {

class QuicUdpSocket {
 public:
  explicit QuicUdpSocket(UdpSocket socket) : value_(std::move(socket)) {}
  explicit QuicUdpSocket(TarwanUdpSocket socket) : value_(std::move(socket)) {}
  QuicUdpSocket(QuicUdpSocket&&) noexcept = default;
  QuicUdpSocket& operator=(QuicUdpSocket&&) noexcept = default;

  boost::asio::ip::udp::socket& socket();
  base::IoResult<boost::asio::ip::udp::endpoint> local_address();

  // Why nothing more can pass: the tunnel's close reason. Nothing for an OS
  // socket, or while the tunnel is open.
  std::optional<base::IoError> closed() const;

  bool through_tunnel() const { return std::holds_alternative<TarwanUdpSocket>(value_); }

 private:
  std::variant<UdpSocket, TarwanUdpSocket> value_;
};

}  // namespace tarnix::core::relay
