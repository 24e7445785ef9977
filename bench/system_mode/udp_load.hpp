#pragma once

// The UDP load of the benchmark: numbered datagrams to a UDP echo, straight
// (no PATH), through a SOCKS5 proxy's UDP relay (UDP ASSOCIATE, then RFC 1928
// UDP headers) or spoken as Shadowsocks UDP to the server itself. One thread
// sends in batches (sendmmsg) and receives in batches (recvmmsg) on one
// socket, so the load itself is not what limits a path.
//
// Each datagram's payload starts (and, from 16 bytes on, ends) with its
// sequence number; an echo that is lost, doubled, of the wrong size or
// altered shows in the counts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "client_conn.hpp"

namespace tarnix::bench {

struct UdpLoad {
  std::size_t payload = 64;  // bytes of each datagram's payload, at least 8
  double seconds = 5;        // how long datagrams are sent
  // Exactly one of them: at most `window` datagrams unanswered at once
  // (closed loop: the path sets the pace), or `rate` datagrams per second
  // whatever comes back (open loop).
  std::uint64_t window = 0;
  std::uint64_t rate = 0;
};

// Sends for `seconds`, then waits a moment for the last echoes, and prints
// one JSON line: sent, received, lost, loss_pct, pps (echoes per second of
// sending), mbit_per_s (echoed payload, each way), offered_pps, and the
// counts of doubled and malformed echoes.
std::expected<void, std::string> run_udp(const Route& route, const UdpLoad& load);

// Echoes every datagram to its sender on `listen` until killed; prints
// "ready" once bound.
std::expected<void, std::string> run_udp_echo(const Endpoint& listen);

}  // namespace tarnix::bench
