// dnsmasq as the name server of a test: only the records given on its
// command line (--host-record, --address, --local ...), nothing from the
// machine's files, TTL 60, on a loopback port of its own (or a given address
// and port, e.g. inside a namespace through a command prefix).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::test {

class Dnsmasq {
 public:
  // Throws std::runtime_error when dnsmasq does not start.
  explicit Dnsmasq(const std::vector<std::string>& records, std::uint16_t port = 0,
                   const std::string& address = "127.0.0.1",
                   const std::vector<std::string>& prefix = {});

  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log(); }

 private:
  TempDir dir_{"dnsmasq"};
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace tarnix::test
