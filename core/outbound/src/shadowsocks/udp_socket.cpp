/*
 * Sends and receives shadowsocks packets over a datagram socket. Sending takes fresh ids from the
 * session, seals into a reused buffer and awaits the socket; receiving awaits a datagram and opens
 * it in the caller's buffer.
 */
#include "core/outbound/shadowsocks/udp_socket.hpp"

#include <chrono>

namespace tarnix::core {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

base::IoResult<ShadowsocksUdpSocket> ShadowsocksUdpSocket::create(
    std::unique_ptr<base::DatagramSocket> socket, UdpKeys keys) {
  // The keys are copied here because the opener takes them over below.
  auto sealer = UdpPacketSealer::create(keys);
  if (!sealer) return std::unexpected(sealer.error());
  auto opener = UdpPacketOpener::create(std::move(keys));
  if (!opener) return std::unexpected(opener.error());
  return ShadowsocksUdpSocket(std::move(socket), std::move(*sealer), std::move(*opener));
}

boost::asio::awaitable<base::IoResult<std::size_t>> ShadowsocksUdpSocket::send_to(
    const Address& target, base::ByteSpan payload) {
  send_buf_.clear();
  // The ids are used up even if sealing fails, so no later packet repeats them.
  const auto ids = session_.next();
  if (auto ok = sealer_.seal(target, ids, payload, unix_seconds_now(), send_buf_); !ok)
    co_return std::unexpected(
        base::IoError::custom(base::IoKind::InvalidInput, ok.error().display()));
  // Named first: a span converted inside the co_await would be a temporary
  // that g++ 12 mishandles in the coroutine frame.
  const base::ByteSpan packet(send_buf_);
  auto sent = co_await socket_->send(packet);
  co_return sent;
}

boost::asio::awaitable<base::IoResult<UdpReceived>> ShadowsocksUdpSocket::recv_from(
    base::MutableByteSpan buf) {
  for (;;) {
    auto got = co_await socket_->recv(buf);
    if (!got) co_return std::unexpected(got.error());
    // Decryption happens in buf, so it must have room for the whole encrypted packet, not just the
    // payload.
    auto opened = opener_.open(buf.first(*got), unix_seconds_now());
    if (opened) co_return UdpReceived{opened->payload_len, std::move(opened->source)};
    // A replay is dropped and the wait goes on; other packet errors end this call.
    if (const auto* e = std::get_if<Udp2022Error>(&opened.error()); e && e->is_replay()) continue;
    co_return std::unexpected(base::IoError::other(display(opened.error())));
  }
}

}  // namespace tarnix::core
