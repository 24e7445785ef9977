/*
 * Gives callers a UDP socket whose traffic runs through the tunnel. open_tarwan_udp borrows a
 * bound, non-blocking descriptor from open_udp and, if a peer is given, connects it. send() and
 * recv() check for the tunnel's close reason, which takes the place of an error or an empty read
 * that the close brought about. release(), reached from the destructor and from move assignment,
 * returns the descriptor and its port to the tunnel.
 */
#include "core/relay/tarwan_udp_socket.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "socket_calls.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using asio::ip::udp;
using base::IoError;
using base::IoKind;
using base::IoResult;

TarwanUdpSocket::TarwanUdpSocket(TarwanTunnelRef tunnel, UdpSocket socket,
                                 asio::ip::tcp::endpoint local, udp::endpoint peer)
    : tunnel_(std::move(tunnel)), socket_(std::move(socket)), local_(local), peer_(peer) {}

TarwanUdpSocket::~TarwanUdpSocket() {
  release();
}

TarwanUdpSocket& TarwanUdpSocket::operator=(TarwanUdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far goes back first, or its port would stay listed in the tunnel.
    release();
    tunnel_ = std::move(other.tunnel_);
    socket_ = std::move(other.socket_);
    local_ = other.local_;
    peer_ = other.peer_;
  }
  return *this;
}

void TarwanUdpSocket::release() {
  if (!tunnel_) return;
  boost::system::error_code ec;
  if (socket_.socket().is_open()) {
    // Asio gives the descriptor up unclosed; release_udp then removes the port and closes it under
    // the tunnel's lock.
    const int fd = socket_.socket().release(ec);
    if (!ec) tunnel_->tunnel().release_udp(local_.port(), base::UniqueFd(fd));
  }
  tunnel_.reset();
}

asio::awaitable<IoResult<std::size_t>> TarwanUdpSocket::send(base::ByteSpan datagram) {
  // A datagram of exactly the limit still passes; one byte more is refused before the socket is
  // touched.
  if (datagram.size() > kTarwanDatagramLimit)
    co_return std::unexpected(IoError::custom(
        IoKind::InvalidInput, fmt::format("tarwan: {}-byte datagram exceeds the tunnel's {}-byte "
                                          "limit",
                                          datagram.size(), kTarwanDatagramLimit)));
  if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  auto sent = co_await socket_.send(datagram);
  if (!sent)
    if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
  co_return sent;
}

// Tries the socket before waiting, so a datagram already queued costs no suspension; after a wait
// the loop reads again.
asio::awaitable<IoResult<std::size_t>> TarwanUdpSocket::recv(base::MutableByteSpan buf) {
  auto& socket = socket_.socket();
  for (;;) {
    if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
    // MSG_TRUNC: the datagram's whole length, to tell a short buffer.
    const ssize_t n =
        ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      // A closed tunnel shuts its UDP sockets down, which reads as empty.
      if (n == 0)
        if (auto closed = tunnel_->tunnel().closed()) co_return std::unexpected(std::move(*closed));
      // A 1500-byte datagram read into 1200 bytes gives n = 1500 and fails here; the kernel has
      // already taken it off the queue, so a retry gets the next one.
      if (static_cast<std::size_t>(n) > buf.size())
        co_return std::unexpected(IoError::custom(
            IoKind::InvalidInput, "tarwan: receive buffer smaller than the datagram"));
      co_return static_cast<std::size_t>(n);
    }
    // A port-unreachable report of an earlier send fails no receive.
    if (errno == ECONNREFUSED) continue;
    // EINTR is handled like an empty queue: wait, then read again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return std::unexpected(IoError(std::error_code(errno, std::system_category())));
    auto [ec] =
        co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    detail::throw_if_aborted(ec);
    if (ec) co_return std::unexpected(IoError(ec));
  }
}

IoResult<void> TarwanUdpSocket::connect(const udp::endpoint& peer) {
  if (peer.address().is_unspecified() || peer.port() == 0)
    return std::unexpected(IoError::custom(
        IoKind::InvalidInput,
        fmt::format("tarwan: cannot send to {}", Address::ip(peer.address(), peer.port()))));
  if (auto connected = socket_.connect(peer); !connected) return connected;
  // Changed only after the socket accepted the peer, so a failed call leaves the former value in
  // place.
  peer_ = peer;
  return {};
}

asio::awaitable<IoResult<TarwanUdpSocket>> open_tarwan_udp(TarwanTunnelRef tunnel,
                                                           std::optional<udp::endpoint> peer) {
  auto made = tunnel->tunnel().open_udp();
  if (!made) co_return std::unexpected(std::move(made.error()));
  const auto executor = co_await asio::this_coro::executor;
  const auto local = made->local;
  UdpSocket socket(udp::socket(executor, udp::v4(), made->fd.release()));
  // Exists before connect() is tried, so a refused peer destroys it and the port goes back to the
  // tunnel.
  TarwanUdpSocket opened(std::move(tunnel), std::move(socket), local, udp::endpoint());
  if (peer)
    if (auto connected = opened.connect(*peer); !connected)
      co_return std::unexpected(std::move(connected.error()));
  co_return std::move(opened);
}

}  // namespace tarnix::core::relay
