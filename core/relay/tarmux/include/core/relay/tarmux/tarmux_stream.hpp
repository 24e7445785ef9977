// One byte stream inside a tarmux session. Its bytes travel as data frames of
// its stream id; the peer may send at most the receive window this side
// granted, and this side at most the send window the peer granted (both start
// at 256 KiB). A write takes at most the send window and waits only while it
// is 0; a read hands a window update to the session once half the largest
// window has been read since the last one.
//
// A stream opened on a session keeps the session alive (it holds a share of
// the session's handle). Dropping a stream resets it towards the peer unless
// it was shut down and the peer finished too. When the session ends, reads
// drain what arrived and then see the end of the stream, and writes fail
// with BrokenPipe.
//
// One task reads and one task writes at a time (they may be different tasks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "base/byte_stream.hpp"

namespace tarnix::core::tarmux {

class TarmuxSessionHandle;

namespace detail {
class StreamEnd;
class SessionState;
}  // namespace detail

// The states of a stream, in this order.
enum class StreamState : std::uint8_t {
  Init = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  LocalClosing = 4,
  RemoteClosing = 5,
  Closed = 6,
  Reset = 7,
};

class TarmuxStream final : public base::ByteStream {
 public:
  TarmuxStream(TarmuxStream&& other) noexcept;
  TarmuxStream& operator=(TarmuxStream&& other) noexcept;
  ~TarmuxStream() override;

  std::uint32_t id() const;
  StreamState state() const;

  // 0 once the peer finished and everything was read. Errors: ConnectionReset
  // after the peer's reset; InvalidData when the peer broke the protocol on
  // this stream (the session then sends a go-away); BrokenPipe when the
  // window update after the read could not reach the session.
  boost::asio::awaitable<base::IoResult<std::size_t>> read_some(base::MutableByteSpan buf) override;
  // Completes once data, the end or an error is there to read.
  boost::asio::awaitable<base::IoResult<void>> wait_readable() override;
  // BrokenPipe after shutdown ("The local is closed and data cannot be
  // written."), after a reset, or once the session is gone.
  boost::asio::awaitable<base::IoResult<std::size_t>> write_some(base::ByteSpan data) override;
  // Sends FIN; BrokenPipe when the session is gone.
  boost::asio::awaitable<base::IoResult<void>> shutdown() override;

 private:
  friend class detail::SessionState;
  friend boost::asio::awaitable<base::IoResult<TarmuxStream>> open_tarmux_stream(
      const std::shared_ptr<TarmuxSessionHandle>& session);

  explicit TarmuxStream(std::unique_ptr<detail::StreamEnd> end);
  void release();

  std::unique_ptr<detail::StreamEnd> end_;
  std::shared_ptr<TarmuxSessionHandle> session_;
};

}  // namespace tarnix::core::tarmux
