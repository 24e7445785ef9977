/*
 * Gives one view of a plain UDP socket and a tunnel's: both lead to a kernel socket, and only the
 * tunnel kind can report that what carries it has closed.
 */
#include "core/relay/quic_udp_socket.hpp"

namespace tarnix::core::relay {

namespace {

UdpSocket& kernel_socket_of(std::variant<UdpSocket, TarwanUdpSocket>& value) {
  if (auto* tunnel = std::get_if<TarwanUdpSocket>(&value)) return tunnel->socket();
  return std::get<UdpSocket>(value);
}

}  // namespace

boost::asio::ip::udp::socket& QuicUdpSocket::socket() {
  return kernel_socket_of(value_).socket();
}

base::IoResult<boost::asio::ip::udp::endpoint> QuicUdpSocket::local_address() {
  return kernel_socket_of(value_).local_address();
}

std::optional<base::IoError> QuicUdpSocket::closed() const {
  if (const auto* tunnel = std::get_if<TarwanUdpSocket>(&value_)) return tunnel->tunnel_closed();
  // A plain socket has no tunnel beneath it to lose.
  return std::nullopt;
}

}  // namespace tarnix::core::relay
