// A private network namespace for one tarwan tunnel: the kernel's own TCP/IP
// stands behind the tunnel's TCP and UDP sockets, and its TUN device carries
// their packets to and from the tunnel task. A helper thread makes the
// namespace and keeps a descriptor of it; sockets are made by entering it
// around socket() on the calling thread. The namespace goes when its last
// descriptor (its own, the TUN device's, any socket's) is closed.
//
// Inside: loopback up, IPv6 off, TIME-WAIT not kept (tcp_max_tw_buckets 0),
// the TUN device "tarwan0" (IFF_TUN | IFF_NO_PI) with the tunnel address /32,
// the router as its peer, the session MTU, and the default route through it.
// Socket buffers are left to the kernel's autotuning within the namespace's
// tcp_rmem / tcp_wmem: it takes memory only while data waits.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/unique_fd.hpp"

namespace tarnix::platform {

class TunnelNamespace {
 public:
  // Needs CAP_SYS_ADMIN and CAP_NET_ADMIN. The TUN descriptor is
  // non-blocking.
  static base::IoResult<std::unique_ptr<TunnelNamespace>> create(
      boost::asio::ip::address_v4 tunnel_ip, boost::asio::ip::address_v4 peer_ip,
      std::uint16_t mtu);

  TunnelNamespace(const TunnelNamespace&) = delete;
  TunnelNamespace& operator=(const TunnelNamespace&) = delete;

  // The TUN device's descriptor, for the tunnel task to take over.
  base::UniqueFd take_tun() { return std::move(tun_); }

  // A socket of the namespace (socket(2) arguments; SOCK_CLOEXEC is added).
  base::IoResult<base::UniqueFd> make_socket(int domain, int type, int protocol) const;

  // Gives the device a new tunnel address and router (a re-login that was
  // assigned other ones).
  base::IoResult<void> readdress(boost::asio::ip::address_v4 tunnel_ip,
                                 boost::asio::ip::address_v4 peer_ip) const;

 private:
  TunnelNamespace(base::UniqueFd ns, base::UniqueFd tun)
      : ns_(std::move(ns)), tun_(std::move(tun)) {}

  base::UniqueFd ns_;
  base::UniqueFd tun_;
};

}  // namespace tarnix::platform
