// Name servers for the resolver's interop tests besides dnsmasq
// (test_support/dnsmasq.hpp), each on a loopback port of its own: a Python server that truncates
// every UDP answer, and a UDP socket that never answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "core/dns/name_server.hpp"
#include "test_support/dnsmasq.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core::dns::testing {

namespace ip = boost::asio::ip;

// A bound UDP socket on 127.0.0.1 (port 0: any free one).
inline base::UniqueFd bound_udp(std::uint16_t port = 0) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const ip::udp::endpoint local(ip::make_address("127.0.0.1"), port);
  if (!fd || ::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0)
    throw std::runtime_error("cannot bind a loopback UDP socket");
  return fd;
}

inline std::uint16_t port_of(int fd) {
  ip::udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  ::getsockname(fd, local.data(), &len);
  local.resize(len);
  return local.port();
}

inline NameServerEntry udp_server(std::uint16_t port, bool trusted = true,
                                  const std::string& address = "127.0.0.1") {
  return {ip::make_address(address), port, DnsTransport::Udp, std::nullopt, trusted};
}

// The resolver entry of a test's dnsmasq.
inline NameServerEntry entry_of(const test::Dnsmasq& server, bool trusted = true) {
  return udp_server(server.port(), trusted);
}

// The Python server of truncating_dns_server.py: every UDP answer truncated,
// `records` A records over TCP; its log tells which transport each query came
// over.
class TruncatingServer {
 public:
  explicit TruncatingServer(int records, const std::string& address = "127.0.0.1",
                            const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", TARNIX_DNS_TEST_DIR "/truncating_dns_server.py",
                             address, std::to_string(records)});
    process_ = std::make_unique<test::PeerProcess>(argv, dir_ / "server.log");
    if (!process_->started() || !process_->wait_log("ready "))
      throw std::runtime_error("truncating server did not start: " + process_->log());
    const std::string log = process_->log();
    port_ = static_cast<std::uint16_t>(std::stoi(log.substr(log.find("ready ") + 6)));
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->log(); }

 private:
  test::TempDir dir_{"tcdns"};
  std::uint16_t port_ = 0;
  std::unique_ptr<test::PeerProcess> process_;
};

// A UDP socket that takes queries and never answers them.
class BlackHole {
 public:
  std::uint16_t port() const { return port_of(fd_.get()); }
  NameServerEntry entry() const { return udp_server(port()); }

 private:
  base::UniqueFd fd_ = bound_udp();
};

}  // namespace tarnix::core::dns::testing
