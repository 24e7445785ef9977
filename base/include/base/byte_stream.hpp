// The two interfaces every protocol layer stacks on. A layer owns the layer
// below it (a Shadowsocks stream owns its relay stream, which owns its TLS
// stream, which owns its leaf socket), so moving bytes never needs to know
// how deep the stack is. Failures are IoErrors with a kind and a text.
//
// All operations are Asio awaitables and honour the awaiting task's
// cancellation (an aborted task stops at its next wait).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <expected>

#include "base/bytes.hpp"
#include "base/io_error.hpp"

namespace tarnix::base {

template <class T>
using IoResult = std::expected<T, IoError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf (buf not empty); 0 means the peer ended
  // its side.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(base::MutableByteSpan buf) = 0;
  // Completes once a read would not wait: bytes, the end of the stream or an
  // error are there. Lets a caller take a buffer only when data flows. A
  // layer that cannot tell completes at once; the read that follows may then
  // wait.
  virtual boost::asio::awaitable<IoResult<void>> wait_readable() { co_return IoResult<void>{}; }
  // Without waiting: true when a read would end at once. A layer that cannot
  // tell says false.
  virtual bool read_ready() { return false; }
  // Takes at least one byte of data (data not empty) and says how many.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(base::ByteSpan data) = 0;
  // Writes out what the layer still holds (a TLS record, a frame).
  virtual boost::asio::awaitable<IoResult<void>> flush() { co_return IoResult<void>{}; }
  // Ends the sending side; reading goes on.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  // The local address of the socket at the bottom of the stack.
  virtual IoResult<boost::asio::ip::tcp::endpoint> local_address() const {
    return std::unexpected(IoError::custom(IoKind::Unsupported, "no local address"));
  }
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Sends one datagram; says how many bytes were sent.
  virtual boost::asio::awaitable<IoResult<std::size_t>> send(base::ByteSpan datagram) = 0;
  // Receives one datagram into buf; says its length.
  virtual boost::asio::awaitable<IoResult<std::size_t>> recv(base::MutableByteSpan buf) = 0;
};

// The exact-length helpers every codec uses: "early eof" (UnexpectedEof) when
// the stream ends first, "write zero" (WriteZero) when a write takes nothing.
boost::asio::awaitable<IoResult<void>> read_exact(ByteStream& stream, base::MutableByteSpan buf);
boost::asio::awaitable<IoResult<void>> write_all(ByteStream& stream, base::ByteSpan data);

IoError early_eof();
IoError write_zero();

}  // namespace tarnix::base
