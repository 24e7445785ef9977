#include "test_support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarnix::test {
namespace {

class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Port 0 lets the kernel choose, and port() then tells which one it took.
  bool bind(std::uint16_t port) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

}  // namespace

std::uint16_t free_loopback_port() {
  for (int i = 0; i < 100; ++i) {
    Socket udp(SOCK_DGRAM);
    if (!udp.bind(0)) continue;
    // The UDP socket stays bound while TCP tries the same number. If UDP got 40000 and TCP 40000
    // is taken, both close and the next round starts afresh.
    Socket tcp(SOCK_STREAM);
    if (tcp.bind(udp.port())) return udp.port();
  }
  throw std::runtime_error("no free loopback port");
}

bool loopback_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connect for a listening socket before the server accepts, so the
  // server may see a connection that closes at once.
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

bool loopback_udp_bound(std::uint16_t port) {
  Socket probe(SOCK_DGRAM);
  // The probe never sets SO_REUSEADDR, so a socket already bound to this address and port makes
  // the bind fail.
  return !probe.bind(port);
}

}  // namespace tarnix::test
