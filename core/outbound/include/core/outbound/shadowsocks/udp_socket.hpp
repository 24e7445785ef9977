// A Shadowsocks UDP association over a datagram socket towards the server
// (a UDP leaf): each send seals one packet for a target, each receive opens
// one packet and says where it came from.
//
// Send and receive keep separate state and may run in different tasks at the
// same time; each of them is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/byte_stream.hpp"
#include "core/common/address.hpp"
#include "core/outbound/shadowsocks/udp_packet.hpp"

namespace tarnix::core {

struct UdpReceived {
  std::size_t len = 0;  // the payload, at the start of the caller's buffer
  Address source;
};

class ShadowsocksUdpSocket {
 public:
  // Fails as check_udp_keys does.
  static base::IoResult<ShadowsocksUdpSocket> create(std::unique_ptr<base::DatagramSocket> socket,
                                                     UdpKeys keys);

  // Sends one packet; says how many bytes the socket took for the whole
  // packet (headers, padding and tag included). A target without a wire form
  // fails with the address error's text (kind InvalidInput).
  boost::asio::awaitable<base::IoResult<std::size_t>> send_to(const Address& target,
                                                              base::ByteSpan payload);

  // Receives and opens one packet into buf. A packet that does not open or
  // parse fails this receive with kind Other and the codec's text; the
  // association goes on. A replayed or stale 2022 packet is skipped and the
  // receive waits for the next one.
  boost::asio::awaitable<base::IoResult<UdpReceived>> recv_from(base::MutableByteSpan buf);

  base::DatagramSocket& socket() { return *socket_; }

 private:
  ShadowsocksUdpSocket(std::unique_ptr<base::DatagramSocket> socket, UdpPacketSealer sealer,
                       UdpPacketOpener opener)
      : socket_(std::move(socket)), sealer_(std::move(sealer)), opener_(std::move(opener)) {}

  std::unique_ptr<base::DatagramSocket> socket_;
  UdpPacketSealer sealer_;
  UdpPacketOpener opener_;
  UdpClientSession session_;
  base::Bytes send_buf_;
};

// The current Unix time in whole seconds.
std::uint64_t unix_seconds_now();

}  // namespace tarnix::core
