// A connected socket (TCP or Unix) as a ByteStream, for tests that put a
// protocol of ours straight on a socket.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/byte_stream.hpp"

namespace tarnix::test {

// Puts a connected Boost.Asio socket behind the ByteStream interface by handing each call on to
// the socket it owns. Errors come back as values: as_tuple delivers the error code beside the byte
// count instead of throwing, and the methods wrap that code in an IoError.
template <class Socket>
class SocketStream final : public base::ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(
      base::MutableByteSpan buf) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    // The peer's orderly close is a result here, not an error: the read returns 0, as an Eof step
    // does in ScriptedStream.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return n;
  }
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override {
    namespace asio = boost::asio;
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(base::IoError(ec));
    // May be less than data.size(); the caller has to send the rest itself.
    co_return n;
  }
  boost::asio::awaitable<base::IoResult<void>> shutdown() override {
    boost::system::error_code ec;
    // Closes the sending half only, so the peer's remaining bytes can still be read.
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(base::IoError(ec));
    co_return base::IoResult<void>{};
  }

 private:
  Socket socket_;
};

}  // namespace tarnix::test
