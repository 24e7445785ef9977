/*
 * Carries one TCP connection through the tunnel on a kernel socket whose port the tunnel keeps in
 * its table. connect_tarwan_stream gets the socket from open_tcp with the handshake already begun,
 * wraps it and waits until the kernel reports a settled state. Reads and writes go to stream_, but
 * the tunnel's close reason takes precedence, so a caller learns that the tunnel ended and not
 * just that a socket broke. The way out is release(), which hands the descriptor back instead of
 * closing it.
 */
#include "core/relay/tarwan_stream.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socket_calls.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using base::IoError;
using base::IoKind;
using base::IoResult;

TarwanTcpStream::TarwanTcpStream(TarwanTunnelRef tunnel, TcpStream stream, tcp::endpoint local,
                                 tcp::endpoint remote)
    : tunnel_(std::move(tunnel)),
      stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

TarwanTcpStream::~TarwanTcpStream() {
  release();
}

TarwanTcpStream& TarwanTcpStream::operator=(TarwanTcpStream&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to the tunnel first: assigning over stream_ alone would
    // leave its port listed in the tunnel's table.
    release();
    tunnel_ = std::move(other.tunnel_);
    stream_ = std::move(other.stream_);
    local_ = other.local_;
    remote_ = other.remote_;
  }
  return *this;
}

// A second call does nothing, since tunnel_ is empty by then. The reference is dropped last
// because release_tcp is called through it.
void TarwanTcpStream::release() {
  if (!tunnel_) return;
  boost::system::error_code ec;
  auto& socket = stream_.socket();
  if (socket.is_open()) {
    // Bytes the stream took ahead of its reader count as unread.
    const bool unread = stream_.next_byte().has_value();
    const int fd = socket.release(ec);
    if (!ec) tunnel_->tunnel().release_tcp(local_.port(), base::UniqueFd(fd), unread);
  }
  tunnel_.reset();
}

std::string_view TarwanTcpStream::state() const {
  auto& socket = const_cast<TcpStream&>(stream_).socket();  // native_handle() is not const
  return tarwan_tcp_state_name(tarwan_tcp_state(socket.native_handle()));
}

// Closing the tunnel resets its connections, so a reset seen here may only be the after-effect;
// the tunnel's reason wins. Otherwise five kinds, a time-out among them, become ConnectionReset
// and the rest pass unchanged.
IoError TarwanTcpStream::read_error(const IoError& error) const {
  if (auto closed = tunnel_->tunnel().closed()) return *closed;
  switch (error.kind()) {
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::TimedOut:
    case IoKind::BrokenPipe:
    case IoKind::NotConnected:
      return IoError::custom(IoKind::ConnectionReset, fmt::format("tarwan: connection to {} reset",
                                                                  tarwan_endpoint_text(remote_)));
    default:
      return error;
  }
}

IoError TarwanTcpStream::write_error() const {
  if (auto closed = tunnel_->tunnel().closed()) return *closed;
  return IoError::custom(IoKind::BrokenPipe, fmt::format("tarwan: connection to {} closed",
                                                         tarwan_endpoint_text(remote_)));
}

// An empty buffer yields 0 even when the tunnel is closed; with room in the buffer, 0 means the
// end of the stream.
asio::awaitable<IoResult<std::size_t>> TarwanTcpStream::read_some(base::MutableByteSpan buf) {
  if (buf.empty()) co_return 0;
  if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  auto got = co_await stream_.read_some(buf);
  if (!got) co_return std::unexpected(read_error(got.error()));
  // The end of the stream, unless the tunnel's close ended it.
  if (*got == 0)
    if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  co_return got;
}

asio::awaitable<IoResult<void>> TarwanTcpStream::wait_readable() {
  if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  auto ready = co_await stream_.wait_readable();
  if (!ready) co_return std::unexpected(read_error(ready.error()));
  co_return ready;
}

asio::awaitable<IoResult<std::size_t>> TarwanTcpStream::write_some(base::ByteSpan data) {
  if (data.empty()) co_return 0;
  if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  auto wrote = co_await stream_.write_some(data);
  if (!wrote) co_return std::unexpected(write_error());
  co_return wrote;
}

// A closed tunnel has already reset the connection, so there is nothing left to end in order. A
// failed shutdown is not reported.
asio::awaitable<IoResult<void>> TarwanTcpStream::shutdown() {
  if (!tunnel_->tunnel().closed()) (void)co_await stream_.shutdown();
  co_return IoResult<void>{};
}

IoResult<tcp::endpoint> TarwanTcpStream::local_address() const {
  return local_;
}

namespace {

// A cancelled wait throws, so that the time limit racing it wins.
asio::awaitable<boost::system::error_code> wait_connected(tcp::socket& socket) {
  auto [ec] =
      co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  detail::throw_if_aborted(ec);
  co_return ec;
}

}  // namespace

asio::awaitable<IoResult<TarwanTcpStream>> connect_tarwan_stream(TarwanTunnelRef tunnel,
                                                                 tcp::endpoint target,
                                                                 base::Clock& clock) {
  auto made = tunnel->tunnel().open_tcp(target);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor, tcp::v4(), made->fd.release());
  // Built before the wait, so that every early return below destroys it and release() gives the
  // port back; a handshake still unfinished is then reset.
  TarwanTcpStream stream(tunnel, TcpStream(std::move(socket)), made->local, target);
  const auto deadline = clock.now() + kTarwanConnectLimit;
  for (;;) {
    // Only the time-out matters here: the wait's own error code is not read, as the TCP state
    // below tells the outcome.
    auto waited = co_await base::with_deadline(clock, deadline, wait_connected(stream.socket()));
    if (!waited)
      co_return std::unexpected(IoError::custom(
          IoKind::TimedOut,
          fmt::format("tarwan: connect to {} timed out", tarwan_endpoint_text(target))));
    // Must precede the state check: a tunnel closed meanwhile has reset the socket, which would
    // otherwise be reported as a refused connect.
    if (auto closed = tunnel->tunnel().closed()) co_return std::unexpected(std::move(*closed));
    const std::uint8_t state = tarwan_tcp_state(stream.socket().native_handle());
    // CLOSE-WAIT is a connection too: the peer accepted and has already sent its FIN, perhaps
    // after data that is still to be read.
    if (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT) co_return std::move(stream);
    if (state == TCP_SYN_SENT || state == TCP_SYN_RECV) continue;
    co_return std::unexpected(
        IoError::custom(IoKind::ConnectionRefused,
                        fmt::format("tarwan: connect to {} failed (tcp state {})",
                                    tarwan_endpoint_text(target), tarwan_tcp_state_name(state))));
  }
}

}  // namespace tarnix::core::relay
