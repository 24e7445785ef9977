// The far end of a session in unit tests: a connected pair of Unix sockets,
// one end wrapped as the session's transport, the other driven by the test
// frame by frame; and a socket as a ByteStream for the interop test.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_stream.hpp"
#include "core/relay/tarmux/frame.hpp"
#include "test_support/socket_stream.hpp"

namespace tarnix::core::tarmux::testing {

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

using test::SocketStream;

// The test's side: reads and writes whole frames.
class RawPeer {
 public:
  explicit RawPeer(UnixSocket socket) : socket_(std::move(socket)) {}

  // The next frame; nothing once the session closed the connection.
  asio::awaitable<std::optional<Frame>> read_frame() {
    for (;;) {
      auto decoded = decoder_.decode(buffer_);
      if (!decoded) throw std::runtime_error(decoded.error().display());
      if (*decoded) co_return std::move(**decoded);
      auto room = buffer_.prepare(decoder_.bytes_needed());
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      buffer_.commit(n);
    }
  }

  asio::awaitable<void> write(const Frame& frame) {
    base::Bytes bytes;
    encode_frame(frame, bytes);
    co_await write_bytes(bytes);
  }
  asio::awaitable<void> write_bytes(base::ByteSpan bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::use_awaitable);
  }

  // Returns the frames the session sent before it answered two pings in turn:
  // everything it had queued when the test called fence(). The session reads
  // frames and serves its streams and handles in separate loops, so one ping
  // could overtake a frame a stream had just handed over; by the second round
  // trip every such hand-over has been served. Pings of the session's own
  // are left out. Nothing when the connection ended first.
  asio::awaitable<std::optional<std::vector<Frame>>> fence() {
    std::vector<Frame> before;
    for (int round = 0; round < 2; ++round) {
      const std::uint32_t value = 0x7000'0000 + ++fences_;
      co_await write(ping_frame(kFlagSyn, value));
      for (;;) {
        auto frame = co_await read_frame();
        if (!frame) co_return std::nullopt;
        if (frame->header.type == FrameType::Ping && frame->header.flags == kFlagAck &&
            frame->header.length == value)
          break;
        if (frame->header.type == FrameType::Ping && (frame->header.flags & kFlagSyn)) continue;
        before.push_back(std::move(*frame));
      }
    }
    co_return before;
  }

  // Waits for the session to close the connection; the frames before.
  asio::awaitable<std::vector<Frame>> until_closed() {
    std::vector<Frame> frames;
    while (auto frame = co_await read_frame())
      frames.push_back(std::move(*frame));
    co_return frames;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  UnixSocket& socket() { return socket_; }

 private:
  UnixSocket socket_;
  ReadBuffer buffer_;
  FrameDecoder decoder_{std::numeric_limits<std::uint32_t>::max()};
  std::uint32_t fences_ = 0;
};

// A connected pair on the caller's executor: the session's transport and the
// test's peer.
inline asio::awaitable<std::pair<std::unique_ptr<base::ByteStream>, RawPeer>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  UnixSocket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  co_return std::pair<std::unique_ptr<base::ByteStream>, RawPeer>(
      std::make_unique<SocketStream<UnixSocket>>(std::move(a)), RawPeer(std::move(b)));
}

}  // namespace tarnix::core::tarmux::testing
