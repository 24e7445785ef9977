// An OS TCP socket as a byte stream: the plain leaf of a relay chain and the
// stream of direct connections.
//
// A Fast Open stream is handed over before its connection exists; the kernel
// makes the connection with the first write, whose bytes travel in the SYN. A
// read issued before that write waits until data arrives, and a failed
// connection surfaces as the error of the next read or write.
//
// Reads and writes first try the socket without waiting: when the kernel can
// take or give bytes at once, the call ends on the calling thread, without
// handing its completion through the runtime's queue to another thread. After
// a run of such calls one goes through the runtime all the same, so a busy
// stream cannot keep its thread from other work.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/common/byte_stream.hpp"

namespace tarnix::core::relay {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  boost::asio::awaitable<IoResult<void>> wait_readable() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // TCP_NODELAY as the socket reports it.
  IoResult<bool> nodelay() const;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  // Calls that may still end without waiting before one must wait.
  static constexpr int kDirectRun = 16;

  boost::asio::ip::tcp::socket socket_;
  int direct_left_ = kDirectRun;
  bool written_ = false;  // a write went through the waiting path
};

}  // namespace tarnix::core::relay
