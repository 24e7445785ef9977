// Loopback peers and a fixed resolver for the leaf and relay tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"
#include "core/relay/leaf_context.hpp"

namespace tarnix::core::relay::testing {

namespace ip = boost::asio::ip;
using Fd = base::UniqueFd;

// Names from a table; any other name has no address.
class FixedResolver final : public AddressResolver {
 public:
  explicit FixedResolver(std::map<std::string, ip::address> table) : table_(std::move(table)) {}
  boost::asio::awaitable<base::IoResult<ip::address>> lookup(const DomainName& name) override {
    auto found = table_.find(name.name);
    if (found == table_.end()) co_return std::unexpected(no_ip_found(name));
    co_return found->second;
  }

 private:
  std::map<std::string, ip::address> table_;
};

inline std::shared_ptr<LeafContext> make_context(SocketOptions options = {},
                                                 std::map<std::string, ip::address> names = {}) {
  auto context = std::make_shared<LeafContext>();
  context->socket_options = std::move(options);
  context->resolver = std::make_shared<FixedResolver>(std::move(names));
  return context;
}

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Waits (bounded, as a guard against a hang, not as a measurement) until fd
// is ready for `events`.
inline bool wait_ready(int fd, short events, int limit_ms = 10'000) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, limit_ms) == 1;
}

// A blocking TCP listener on loopback that the test drives by hand.
class Listener {
 public:
  explicit Listener(ip::address address = ip::make_address("127.0.0.1"), int backlog = 16,
                    std::uint16_t port = 0) {
    fd_ = Fd(::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(static_cast<bool>(fd_), "socket");
    const ip::tcp::endpoint local(address, port);
    check(::bind(fd_.get(), local.data(), static_cast<socklen_t>(local.size())) == 0, "bind");
    check(::listen(fd_.get(), backlog) == 0, "listen");
  }

  int fd() const { return fd_.get(); }
  ip::tcp::endpoint endpoint() const {
    ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    check(::getsockname(fd_.get(), local.data(), &len) == 0, "getsockname");
    local.resize(len);
    return local;
  }
  Address address() const { return Address::ip(endpoint().address(), endpoint().port()); }

  // The next connection, or an empty Fd when none comes within the guard time.
  Fd accept(int limit_ms = 10'000) const {
    if (!wait_ready(fd_.get(), POLLIN, limit_ms)) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Completed connections waiting in the accept queue, and the queue's limit.
  std::uint32_t queued() const { return info().tcpi_unacked; }
  std::uint32_t queue_limit() const { return info().tcpi_sacked; }

 private:
  tcp_info info() const {
    tcp_info i{};
    socklen_t len = sizeof i;
    check(::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &i, &len) == 0, "TCP_INFO");
    return i;
  }

  Fd fd_;
};

// A loopback port with nothing listening on it: a connection to it is
// refused. The port stays taken while the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const ip::tcp::endpoint local(ip::make_address("127.0.0.1"), 0);
    check(::bind(fd_.get(), local.data(), static_cast<socklen_t>(local.size())) == 0, "bind");
    ip::tcp::endpoint bound;
    socklen_t len = static_cast<socklen_t>(bound.capacity());
    check(::getsockname(fd_.get(), bound.data(), &len) == 0, "getsockname");
    port_ = bound.port();
  }
  std::uint16_t port() const { return port_; }
  Address address() const { return Address::ip(ip::make_address("127.0.0.1"), port_); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// The error of a result, or nothing. Asio objects must not outlive the
// io_context they were made on, so tests take what they check out of a
// result inside run_async and let the sockets go there.
template <class T>
std::optional<base::IoError> error_of(const base::IoResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Sockets this process holds open. Only sockets are counted: threads that
// start (and sanitizers reading their maps) open files for a moment, and
// Asio's reactor holds descriptors of other kinds.
inline std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

inline int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  check(::getsockopt(fd, level, name, &value, &len) == 0, "getsockopt");
  return value;
}

// Blocking exchange on an accepted connection.
inline std::string read_some_text(int fd) {
  if (!wait_ready(fd, POLLIN)) return "<nothing>";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
}
inline void send_text(int fd, std::string_view text) {
  check(::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()),
        "send");
}

}  // namespace tarnix::core::relay::testing
