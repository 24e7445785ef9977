// Small wrappers of the socket calls the leaf code makes, turning errno into
// IoError.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <system_error>

#include "base/byte_stream.hpp"

namespace tarnix::core::relay::detail {

inline base::IoError os_error(int err) {
  return base::IoError(std::error_code(err, std::system_category()));
}
inline base::IoError last_os_error() {
  return os_error(errno);
}

// A cancelled wait throws operation_aborted, as every wait of the async kit
// does: a caller that races an operation against a timer must see the
// cancellation as one, never as an error value the operation returned.
inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

inline base::IoResult<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(last_os_error());
  return {};
}

inline base::IoResult<int> get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return std::unexpected(last_os_error());
  return value;
}

// A socket of `protocol` registered with the runtime: non-blocking and not
// inherited by child processes. Closed when the returned object is dropped.
template <class Socket>
base::IoResult<Socket> open_socket(const boost::asio::any_io_executor& ex,
                                   const typename Socket::protocol_type& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    protocol.protocol());
  if (fd < 0) return std::unexpected(last_os_error());
  Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(base::IoError(ec));
  }
  // Tells Asio the descriptor is non-blocking already, so that its first
  // operations do not each switch the mode (and write the socket's state)
  // when a send and a receive start from two tasks at once.
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(base::IoError(ec));
  return socket;
}

}  // namespace tarnix::core::relay::detail
