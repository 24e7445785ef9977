// Loopback ports for peers that a test starts.
#pragma once

#include <cstdint>

namespace tarnix::test {

// A port of 127.0.0.1 that is free for both UDP and TCP at the time of the
// call (the probing sockets are closed again, so a server started right after
// can bind it). Servers that bind both protocols need such a port: one taken
// by another test's TCP listener would keep them from starting.
std::uint16_t free_loopback_port();

// Whether a TCP connect to 127.0.0.1:`port` succeeds now: a server started by
// the test is listening.
bool loopback_port_open(std::uint16_t port);

// Whether a UDP socket holds 127.0.0.1:`port` now (binding it fails): a UDP
// server started by the test is ready.
bool loopback_udp_bound(std::uint16_t port);

}  // namespace tarnix::test
