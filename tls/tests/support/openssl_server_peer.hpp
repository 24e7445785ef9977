// An `openssl s_server -msg` on loopback with a fresh P-256 certificate for
// localhost, a connected socket to it, and the reading of the first record
// it answers with: for checking what we send against a TLS stack we did not
// write.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/unique_fd.hpp"
#include "test_support/loopback.hpp"
#include "test_support/peer_process.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::tls::testing {

class OpensslServerPeer {
 public:
  OpensslServerPeer()
      : port_(test::free_loopback_port()),
        certificate_(make_certificate(dir_)),
        server_({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                 (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(), "-msg", "-www",
                 "-naccept", "1"},
                dir_ / "s_server.log") {}

  bool ready() const { return server_.wait_log("ACCEPT"); }
  std::string log() const { return server_.log(); }
  bool wait_log(std::string_view needle) const { return server_.wait_log(needle); }

  // A connected loopback socket, or an invalid one.
  base::UniqueFd connect() const {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
  }

 private:
  static bool make_certificate(const test::TempDir& dir) {
    test::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null");
    return true;
  }

  test::TempDir dir_;
  std::uint16_t port_;
  bool certificate_;
  test::PeerProcess server_;
};

// Reads what the peer sends until its first record is whole (or 10 seconds
// pass, or the peer closes).
inline base::Bytes first_record(int fd) {
  base::Bytes in;
  while (in.size() < 5 || in.size() < 5 + (std::size_t{in[3]} << 8 | in[4])) {
    if (!test::wait_ready(fd, POLLIN, 10'000)) break;
    std::uint8_t buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
  }
  return in;
}

}  // namespace tarnix::tls::testing
