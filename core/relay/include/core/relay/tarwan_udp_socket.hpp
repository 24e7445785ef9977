// A UDP socket through a tarwan tunnel towards one peer: a socket of the
// tunnel's namespace connected to the peer, so that only the peer's
// datagrams (its address and port) are received. It keeps its tunnel alive
// while it exists; dropping it closes the socket, and datagrams it has sent
// still leave.
//
// Errors, after the tunnel's close reason:
//   send  InvalidInput "tarwan: {n}-byte datagram exceeds the tunnel's
//         16356-byte limit" (an IPv4 and a UDP header then fill 16384 bytes)
//   recv  InvalidInput "tarwan: receive buffer smaller than the datagram"
//         (that datagram is gone; the next receive gets the one after it)
// A datagram the tunnel's device queue has no room for is dropped, as a
// full link would drop it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <optional>

#include "base/byte_stream.hpp"
#include "core/relay/tarwan_registry.hpp"
#include "core/relay/udp_socket.hpp"

namespace tarnix::core::relay {

inline constexpr std::size_t kTarwanDatagramLimit = 16356;

class TarwanUdpSocket final : public base::DatagramSocket {
 public:
  TarwanUdpSocket(TarwanTunnelRef tunnel, UdpSocket socket, boost::asio::ip::tcp::endpoint local,
                  boost::asio::ip::udp::endpoint peer);
  ~TarwanUdpSocket() override;
  TarwanUdpSocket(TarwanUdpSocket&&) noexcept = default;
  TarwanUdpSocket& operator=(TarwanUdpSocket&& other) noexcept;

  boost::asio::awaitable<base::IoResult<std::size_t>> send(base::ByteSpan datagram) override;
  boost::asio::awaitable<base::IoResult<std::size_t>> recv(base::MutableByteSpan buf) override;

  // Sets the peer (for a socket opened without one). InvalidInput "tarwan:
  // cannot send to {peer}" for 0.0.0.0 or port 0.
  base::IoResult<void> connect(const boost::asio::ip::udp::endpoint& peer);

  const boost::asio::ip::udp::endpoint& peer() const { return peer_; }
  const boost::asio::ip::tcp::endpoint& local() const { return local_; }

  // For a QUIC connection that drives the socket itself without blocking:
  // the socket, and the tunnel's close reason (a closed tunnel shuts the
  // socket down, so a wait for reading ends and a read finds nothing).
  UdpSocket& socket() { return socket_; }
  std::optional<base::IoError> tunnel_closed() const { return tunnel_->tunnel().closed(); }

 private:
  void release();

  TarwanTunnelRef tunnel_;
  UdpSocket socket_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::udp::endpoint peer_;
};

// A UDP socket of the tunnel (taken over) towards `peer`, or with no peer
// yet (then connect() names it). Errors: open_udp's, connect's.
boost::asio::awaitable<base::IoResult<TarwanUdpSocket>> open_tarwan_udp(
    TarwanTunnelRef tunnel, std::optional<boost::asio::ip::udp::endpoint> peer);

}  // namespace tarnix::core::relay
