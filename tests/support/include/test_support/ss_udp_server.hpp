// ss-server (shadowsocks-libev) relaying UDP on a free loopback port with
// aes-128-gcm. --mtu lifts its own cap on a datagram (near one Ethernet frame
// by default) to what UDP over IPv4 carries. Dropping `child` stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {

struct SsUdpServer {
  explicit SsUdpServer(const std::string& password) {
    child = std::make_unique<PeerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                 password, "-m", "aes-128-gcm", "-u", "--mtu", "65535"},
        dir / "ss-server.log");
  }
  bool ready() const { return child->wait_log("udp server listening"); }

  TempDir dir{"ss-udp-server"};
  std::uint16_t port = free_loopback_port();
  std::unique_ptr<PeerProcess> child;
};

}  // namespace tarnix::test
