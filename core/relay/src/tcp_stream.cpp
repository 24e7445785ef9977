#include "core/relay/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/io_threads.hpp"
#include "read_drained.hpp"
#include "socket_calls.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;
using detail::throw_if_aborted;

namespace {

// The bytes the socket takes or gives without waiting, its error, or nothing
// when the call would have to wait (then the waiting path makes it again).
// An error is reported here: the kernel hands a pending socket error out
// once, so the waiting path would not see it again.
using DirectResult = std::optional<base::IoResult<std::size_t>>;

bool would_wait(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

DirectResult direct_outcome(ssize_t n, bool not_connected_waits) {
  if (n >= 0) return base::IoResult<std::size_t>(static_cast<std::size_t>(n));
  const int error = errno;
  if (would_wait(error)) return std::nullopt;
  // A Fast Open stream has no connection before its first write; a read
  // then waits for it.
  if (error == ENOTCONN && not_connected_waits) return std::nullopt;
  return base::IoResult<std::size_t>(std::unexpected(
      base::IoError(boost::system::error_code(error, asio::error::get_system_category()))));
}

DirectResult recv_now(int fd, base::MutableByteSpan buf) {
  return direct_outcome(::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT), true);
}

// Waits until the socket is ready for `what`.
asio::awaitable<base::IoResult<void>> wait_for(asio::ip::tcp::socket& socket,
                                               asio::ip::tcp::socket::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(base::IoError(ec));
  co_return base::IoResult<void>{};
}

DirectResult send_now(int fd, base::ByteSpan data) {
  return direct_outcome(::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL), false);
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      single_loop_(detail::read_drained_supported() &&
                   base::single_threaded(socket_.get_executor())) {}

void TcpStream::note_would_wait() {
  if (single_loop_) detail::mark_read_drained(socket_);
}

asio::awaitable<base::IoResult<std::size_t>> TcpStream::read_some(base::MutableByteSpan buf) {
  if (!buf.empty() && stash_begin_ != stash_end_) co_return take_stashed(buf);
  if (pending_) {
    const boost::system::error_code error = pending_;
    pending_.clear();
    co_return std::unexpected(base::IoError(error));
  }
  if (eof_seen_ && !buf.empty()) co_return 0;
  if (!buf.empty() && buf.size() < kStashSize) {
    // A protocol's small exact reads (a handshake's fields) are served from
    // one receive into the stream's own buffer instead of one receive each.
    if (!receive_ready()) {
      auto readable = co_await wait_readable();
      if (!readable) co_return std::unexpected(std::move(readable.error()));
    }
    co_return co_await read_some(buf);
  }
  if (!buf.empty() && direct_left_ > 0) {
    --direct_left_;
    if (auto done = recv_now(socket_.native_handle(), buf)) co_return std::move(*done);
    note_would_wait();
  }
  direct_left_ = kDirectRun;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(base::IoError(ec));
  co_return n;
}

base::IoResult<std::size_t> TcpStream::take_stashed(base::MutableByteSpan buf) {
  const std::size_t n = std::min<std::size_t>(buf.size(), stash_end_ - stash_begin_);
  std::memcpy(buf.data(), stash_.data() + stash_begin_, n);
  stash_begin_ = static_cast<std::uint16_t>(stash_begin_ + n);
  // A receive that filled the stash may have left more in the socket: once
  // the stash is handed out, what the socket gives at once joins this read;
  // an error or the end is the next read's.
  if (stash_begin_ != stash_end_ || stash_end_ != stash_.size() || n == buf.size()) return n;
  const base::MutableByteSpan rest = buf.subspan(n);
  const ssize_t more = ::recv(socket_.native_handle(), rest.data(), rest.size(), MSG_DONTWAIT);
  if (more > 0) return n + static_cast<std::size_t>(more);
  if (more == 0)
    eof_seen_ = true;
  else
    keep_receive_error(errno);
  return n;
}

bool TcpStream::receive_ready() {
  if (stash_begin_ != stash_end_ || pending_ || eof_seen_) return true;
  if (direct_left_ == 0) return false;
  --direct_left_;
  const ssize_t n = ::recv(socket_.native_handle(), stash_.data(), stash_.size(), MSG_DONTWAIT);
  stash_begin_ = 0;
  stash_end_ = n > 0 ? static_cast<std::uint16_t>(n) : 0;
  if (n > 0) return true;
  if (n == 0) {
    eof_seen_ = true;
    return true;
  }
  // A Fast Open stream before its first write has no connection to read
  // from yet: the wait finds out.
  if (errno == ENOTCONN) return false;
  return keep_receive_error(errno);
}

bool TcpStream::keep_receive_error(int error) {
  if (would_wait(error)) {
    note_would_wait();
    return false;
  }
  pending_.assign(error, asio::error::get_system_category());
  return true;
}

std::optional<std::uint8_t> TcpStream::next_byte() const {
  if (stash_begin_ == stash_end_) return std::nullopt;
  return static_cast<std::uint8_t>(stash_[stash_begin_]);
}

asio::awaitable<base::IoResult<void>> TcpStream::wait_readable() {
  if (stash_begin_ != stash_end_ || pending_ || eof_seen_) co_return base::IoResult<void>{};
  stash_begin_ = stash_end_ = 0;
  direct_left_ = kDirectRun;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(stash_.data(), stash_.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec == asio::error::not_connected) {
    // A Fast Open stream before its first write: no connection to read from
    // yet, so wait for the socket instead.
    co_return co_await wait_for(socket_, asio::ip::tcp::socket::wait_read);
  }
  // The end or an error makes the stream readable too: the next read reports it.
  if (ec == asio::error::eof)
    eof_seen_ = true;
  else if (ec)
    pending_ = ec;
  stash_end_ = static_cast<std::uint16_t>(n);
  co_return base::IoResult<void>{};
}

asio::awaitable<base::IoResult<std::size_t>> TcpStream::write_some(base::ByteSpan data) {
  // The first write goes through the waiting path: on a Fast Open stream it
  // makes the connection, and its outcome must be the connection's.
  if (!data.empty() && direct_left_ > 0 && written_) {
    --direct_left_;
    if (auto done = send_now(socket_.native_handle(), data)) co_return std::move(*done);
  }
  direct_left_ = kDirectRun;
  for (;;) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    // The first write of a Fast Open stream that could not put its bytes into
    // the SYN has started the handshake and took nothing; once the socket is
    // writable the connection exists (or its error is pending) and the write
    // is made again.
    if (ec == asio::error::in_progress) {
      auto writable = co_await wait_for(socket_, asio::ip::tcp::socket::wait_write);
      if (!writable) co_return std::unexpected(std::move(writable.error()));
      continue;
    }
    if (ec) co_return std::unexpected(base::IoError(ec));
    written_ = true;
    co_return n;
  }
}

asio::awaitable<base::IoResult<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(base::IoError(ec));
  co_return base::IoResult<void>{};
}

base::IoResult<asio::ip::tcp::endpoint> TcpStream::local_address() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(base::IoError(ec));
  return endpoint;
}

base::IoResult<bool> TcpStream::nodelay() const {
  // Asio hands out the descriptor only through a non-const member; reading
  // an option does not change the socket.
  auto value = detail::get_int_option(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(),
                                      IPPROTO_TCP, TCP_NODELAY);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

}  // namespace tarnix::core::relay
