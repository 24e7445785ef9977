// The socket settings of the running core that every leaf socket applies:
// the interface outgoing sockets are pinned to, an optional local address,
// and the TCP settings. One record per running core, read-only while shared;
// a rebuilt context carries a copy with only the interface changed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnix::core::relay {

// The TCP settings within SocketOptions; a local listener takes a record of
// the same form from its caller.
struct TcpSocketOptions {
  std::optional<std::uint32_t> send_buffer;  // SO_SNDBUF, bytes
  std::optional<std::uint32_t> recv_buffer;  // SO_RCVBUF, bytes
  // Idle time before the first keep-alive probe and the interval between
  // probes, both this one value.
  std::optional<std::chrono::nanoseconds> keepalive;
  bool nodelay = false;
  bool fast_open = false;

  friend bool operator==(const TcpSocketOptions&, const TcpSocketOptions&) = default;
};

struct SocketOptions {
  // The interface every outgoing socket is pinned to. A LUID is the
  // interface index on this platform; unset until the service host found the
  // physical interface.
  std::optional<std::uint64_t> out_if_luid;
  // Local address (port 0) for sockets of the same family; a socket of the
  // other family ignores it.
  std::optional<boost::asio::ip::address> bind_addr;
  TcpSocketOptions tcp;

  friend bool operator==(const SocketOptions&, const SocketOptions&) = default;
};

enum class Family { v4, v6 };

inline Family family_of(const boost::asio::ip::address& address) {
  return address.is_v4() ? Family::v4 : Family::v6;
}

}  // namespace tarnix::core::relay
