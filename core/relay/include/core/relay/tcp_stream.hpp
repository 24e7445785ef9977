// An OS TCP socket as a byte stream: the plain leaf of a relay chain and the
// stream of direct connections.
//
// A Fast Open stream is handed over before its connection exists; the kernel
// makes the connection with the first write, whose bytes travel in the SYN. A
// read issued before that write waits until data arrives, and a failed
// connection surfaces as the error of the next read or write.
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
  boost::asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  IoResult<boost::asio::ip::tcp::endpoint> local_address() const override;

  // TCP_NODELAY as the socket reports it.
  IoResult<bool> nodelay() const;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace tarnix::core::relay
