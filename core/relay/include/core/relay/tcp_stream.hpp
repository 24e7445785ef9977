// An OS TCP socket as a byte stream: the plain leaf of a relay chain and the
// stream of direct connections.
//
// A Fast Open stream is handed over before its connection exists; the kernel
// makes the connection with the first write, whose bytes travel in the SYN. A
// read issued before that write waits until data arrives, and a failed
// connection surfaces as the error of the next read or write.
//
// Reads and writes first try the socket without waiting: when the kernel can
// take or give bytes at once, the call ends right there, without handing its
// completion through the runtime's queue. After a run of such calls one goes
// through the runtime all the same, so a busy stream cannot keep its thread
// from other work.
//
// A wait for readability is a read into a small buffer of the stream's own:
// the runtime receives the bytes the moment they arrive, and the next read
// hands them out (with whatever more the socket holds). A quiet stream so
// holds no large buffer, and a short message costs one receive, without a
// readiness probe or a re-registration with the event loop. Reads smaller
// than that buffer (a handshake's fields) are served from it too, one receive
// for the lot.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_stream.hpp"

namespace tarnix::core::relay {

class TcpStream final : public base::ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;
  base::IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // Moves what the socket holds into the stream's own buffer without waiting,
  // when that buffer is empty. True when the next read ends at once (with
  // bytes, the end or an error), false when nothing has arrived yet.
  bool receive_ready();
  bool read_ready() override { return receive_ready(); }
  // The byte the next read starts with, when it is buffered.
  std::optional<std::uint8_t> next_byte() const;

  // TCP_NODELAY as the socket reports it.
  base::IoResult<bool> nodelay() const;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  // Calls that may still end without waiting before one must wait.
  static constexpr int kDirectRun = 16;
  // Enough for a typical interactive message; it is held by every stream,
  // so it stays small.
  static constexpr std::size_t kStashSize = 256;

  base::IoResult<std::size_t> take_stashed(base::MutableByteSpan buf);
  // A receive of our own found nothing (EAGAIN): the next wait needs no
  // receive to find that out again (on a loop of one thread). A receive
  // that came up short says nothing of the kind, as the peer's end may wait
  // behind the bytes it gave.
  void note_would_wait();
  // What a receive that gave nothing met: a wait (noted as above, false) or
  // an error kept for the next read (true).
  bool keep_receive_error(int error);

  boost::asio::ip::tcp::socket socket_;
  bool single_loop_ = false;  // the socket's loop is run by one thread
  int direct_left_ = kDirectRun;
  bool written_ = false;  // a write went through the waiting path
  // What the last wait for readability received and no read took yet.
  std::array<std::byte, kStashSize> stash_;
  std::uint16_t stash_begin_ = 0;
  std::uint16_t stash_end_ = 0;
  bool eof_seen_ = false;
  boost::system::error_code pending_;  // the error a receive met, for the next read
};

}  // namespace tarnix::core::relay
