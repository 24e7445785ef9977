/*
 * Moves bytes over a blocking socket and turns errno into error text: send_all loops until
 * everything is written, recv_some returns after one successful recv.
 */
#include "socket_io.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarnix::bench {

std::expected<void, std::string> send_all(int fd, std::span<const unsigned char> data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and end the process instead
    // of giving EPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(std::string("write: blocked for 30 s"));
      }
      return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
    }
    // A send may take just part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::string> recv_some(int fd, std::span<unsigned char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(std::string("read: nothing for 30 s"));
    }
    return std::unexpected(fmt::format("read: {}", std::strerror(errno)));
  }
}

}  // namespace tarnix::bench
