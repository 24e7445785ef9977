/*
 * Opens a blocking TCP connection along a Route and moves bytes over it. open connects to the
 * first hop, sets the time-outs, and then runs the SOCKS5 handshake or installs the Shadowsocks
 * framing, as the route asks. From then on write_all and read_some go through the framing if there
 * is one and straight to the socket if not; read_exact is built on read_some and so serves both. A
 * Conn owns its descriptor, with -1 standing for none, and failures come back as text in
 * std::expected.
 */
#include "client_conn.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "socket_io.hpp"

namespace tarnix::bench {
namespace {

constexpr int kConnectTimeoutSeconds = 10;
constexpr int kIoTimeoutSeconds = 30;

std::string errno_text(const char* what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

}  // namespace

// Closes the descriptor held so far before taking the other's. Setting the source to -1 keeps its
// destructor from closing the descriptor that now belongs here; the self-assignment test keeps a
// Conn from closing its own.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    shadowsocks_ = std::move(other.shadowsocks_);
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Conn, std::string> Conn::open(const Route& route, bool nodelay) {
  // The first hop is the proxy or server if the route has one, else the origin itself. The
  // socket's address family follows this hop, not the target.
  const Endpoint& first = route.socks         ? *route.socks
                          : route.shadowsocks ? route.shadowsocks->server
                          : route.http_proxy  ? *route.http_proxy
                                              : route.target;
  int fd = ::socket(first.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket", errno));
  // From here conn owns fd, so every early return below closes it.
  Conn conn(fd);

  // A blocking connect on Linux gives up when the send time-out passes (with
  // EINPROGRESS), which saves the poll and flag changes of a non-blocking
  // connect on every connection of the rate test.
  timeval connect_timeout{kConnectTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&first.addr), first.len) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      return std::unexpected(std::string("connect: timed out after 10 s"));
    }
    if (errno == EADDRNOTAVAIL) {
      // Every local port is held in TIME_WAIT by earlier connections, which
      // only a TIME_WAIT reuse setting of the client's namespace lifts.
      return std::unexpected(
          errno_text("connect", errno) +
          " (local ports used up by TIME_WAIT; set net.ipv4.tcp_tw_reuse=1 here)");
    }
    return std::unexpected(errno_text("connect", errno));
  }
  // Replaces the connect limit on sends and adds one for receives. This has to come before the
  // handshake, whose reads would otherwise wait without bound.
  timeval io_timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
  if (nodelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  if (route.socks) {
    // shadowsocks_ is still null at this point, so the handshake travels unframed.
    if (auto done = conn.socks5_connect(route.target); !done) return std::unexpected(done.error());
  }
  if (route.shadowsocks)
    conn.shadowsocks_ = std::make_unique<ShadowsocksFraming>(*route.shadowsocks);
  return conn;
}

std::expected<void, std::string> Conn::socks5_connect(const Endpoint& target) {
  // Greeting: version 5, one method, "no authentication".
  static constexpr std::array<unsigned char, 3> kGreeting{0x05, 0x01, 0x00};
  if (auto w = write_all(kGreeting); !w) return w;
  std::array<unsigned char, 2> choice{};
  if (auto r = read_exact(choice); !r) return std::unexpected("socks5 greeting: " + r.error());
  if (choice[0] != 0x05 || choice[1] != 0x00) {
    return std::unexpected(
        fmt::format("socks5 greeting: answer {:02x} {:02x}, want 05 00", choice[0], choice[1]));
  }

  // CONNECT: 05 01 00, then ATYP 01 + 4 bytes or ATYP 04 + 16 bytes, then
  // the port; address and port are already in network order.
  std::vector<unsigned char> request{0x05, 0x01, 0x00};
  if (target.family() == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(target.addr);
    request.push_back(0x01);
    auto* ip = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    request.insert(request.end(), ip, ip + 4);
    auto* port = reinterpret_cast<const unsigned char*>(&a.sin_port);
    request.insert(request.end(), port, port + 2);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(target.addr);
    request.push_back(0x04);
    auto* ip = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
    request.insert(request.end(), ip, ip + 16);
    auto* port = reinterpret_cast<const unsigned char*>(&a.sin6_port);
    request.insert(request.end(), port, port + 2);
  }
  if (auto w = write_all(request); !w) return w;

  // Reply: 05 REP 00 ATYP, then the bound address (its length set by ATYP)
  // and port. Exactly the reply is read, so no origin byte is swallowed.
  std::array<unsigned char, 4> head{};
  if (auto r = read_exact(head); !r) return std::unexpected("socks5 connect: " + r.error());
  if (head[0] != 0x05 || head[1] != 0x00) {
    return std::unexpected(
        fmt::format("socks5 connect: reply {:02x} {:02x}, want 05 00", head[0], head[1]));
  }
  // Counts what is left of the reply after the four head bytes: 6 for IPv4, 18 for IPv6, and for a
  // name its length byte's value plus 2 for the port.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      std::array<unsigned char, 1> len{};
      if (auto r = read_exact(len); !r) return std::unexpected("socks5 connect: " + r.error());
      rest = len[0] + 2u;
      break;
    }
    default:
      return std::unexpected(fmt::format("socks5 connect: address type {:02x}", head[3]));
  }
  // Sized for the longest case, a name of 255 bytes plus the port, so first(rest) stays in range
  // for every address type accepted above. The content is not used; it is read only to leave the
  // stream at the origin's first byte.
  std::array<unsigned char, 257> bound{};
  if (auto r = read_exact(std::span(bound).first(rest)); !r) {
    return std::unexpected("socks5 connect: " + r.error());
  }
  return {};
}

std::expected<void, std::string> Conn::write_all(std::span<const unsigned char> data) {
  if (shadowsocks_) return shadowsocks_->write_all(fd_, data);
  return send_all(fd_, data);
}

std::expected<std::size_t, std::string> Conn::read_some(std::span<unsigned char> buf) {
  if (shadowsocks_) return shadowsocks_->read_some(fd_, buf);
  return recv_some(fd_, buf);
}

// Loops because read_some may deliver less than asked: a 4-byte head can come as 3 bytes and then
// 1. An empty buf succeeds without touching the socket. On failure, bytes already received stay in
// buf, but their count is not reported.
std::expected<void, std::string> Conn::read_exact(std::span<unsigned char> buf) {
  while (!buf.empty()) {
    auto n = read_some(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string("read: early end of stream"));
    buf = buf.subspan(*n);
  }
  return {};
}

}  // namespace tarnix::bench
