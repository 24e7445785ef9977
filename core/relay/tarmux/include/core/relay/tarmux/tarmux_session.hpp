// A tarmux session: many byte streams (TarmuxStream) over one relay
// connection, driven by one task that owns the connection.
//
// Starting a session over a connection whose chain header has been written:
//
//   auto session = new_tarmux_session(std::move(transport), config.session(), clock);
//   if (!session) return std::unexpected(session.error());
//   TarmuxSessionRef ref = spawn_tarmux_session(executor, std::move(*session));
//
// Opening a stream (a ByteStream; it holds a share of the session):
//
//   IoResult<TarmuxStream> stream = co_await open_tarmux_stream(ref);
//
// fails with "Session shutdown" once the session has ended, or with "Go away
// message from the other side" after the peer's go-away; a peer that resets
// the new stream shows on its first read or write.
//
// The end: the session ends when the connection ends or fails, a frame is
// malformed, a keepalive ping stays unanswered for more than 30 s at a tick,
// or both sides have sent go-away (after its own go-away the session waits at
// most connection_write_timeout for the peer's). is_closed() and
// wait_closed() tell; the reason is not kept (sessions log nothing). Releasing
// the last share of the handle (the pool's and every stream's) cancels the
// session task and closes the connection; shutdown() asks for an orderly end
// (frames already queued are written, then the go-away).
//
// The pool reads number(), started_at(), going_away(), open_streams() and
// streams_opened().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/relay/tarmux/tarmux_config.hpp"
#include "core/relay/tarmux/tarmux_error.hpp"
#include "core/relay/tarmux/tarmux_stream.hpp"

namespace tarnix::core::tarmux {

namespace detail {
struct HandleState;
}  // namespace detail

class TarmuxSessionHandle;

// A session made and not started yet: it owns the connection.
class TarmuxSession {
 public:
  TarmuxSession(TarmuxSession&&) noexcept;
  TarmuxSession& operator=(TarmuxSession&&) noexcept;
  ~TarmuxSession();

 private:
  friend base::IoResult<TarmuxSession> new_tarmux_session(std::unique_ptr<base::ByteStream>,
                                                          const TarmuxSessionConfig&,
                                                          std::shared_ptr<base::Clock>);
  friend std::shared_ptr<TarmuxSessionHandle> spawn_tarmux_session(
      const boost::asio::any_io_executor&, TarmuxSession);

  explicit TarmuxSession(std::unique_ptr<detail::SessionState> state);

  std::unique_ptr<detail::SessionState> state_;
};

// The running session, shared by the pool and every stream opened on it.
class TarmuxSessionHandle {
 public:
  ~TarmuxSessionHandle();
  TarmuxSessionHandle(const TarmuxSessionHandle&) = delete;
  TarmuxSessionHandle& operator=(const TarmuxSessionHandle&) = delete;

  // 1 for the first session of the process, then counting up.
  std::uint64_t number() const;
  // When the session was started, on its clock.
  base::Clock::time_point started_at() const;
  // The session task has ended: no stream can be opened any more.
  bool is_closed() const;
  // Completes once the session task has ended.
  boost::asio::awaitable<void> wait_closed();
  // A go-away was sent or received: the session is on its way out (the
  // peer's go-away also refuses new streams), though it may not have ended.
  bool going_away() const;
  // Streams of this side open now, and opened in all.
  std::size_t open_streams() const;
  std::uint64_t streams_opened() const;

  // Sends go-away (code Normal) after the frames already queued; the session
  // then ends when the peer answers, or connection_write_timeout later.
  // "Session shutdown" when it has ended already.
  boost::asio::awaitable<base::IoResult<void>> shutdown();

 private:
  friend std::shared_ptr<TarmuxSessionHandle> spawn_tarmux_session(
      const boost::asio::any_io_executor&, TarmuxSession);
  friend boost::asio::awaitable<base::IoResult<TarmuxStream>> open_tarmux_stream(
      const std::shared_ptr<TarmuxSessionHandle>& session);

  explicit TarmuxSessionHandle(std::unique_ptr<detail::HandleState> state);

  std::unique_ptr<detail::HandleState> state_;
};

using TarmuxSessionRef = std::shared_ptr<TarmuxSessionHandle>;

// Makes a session over `transport`; the keepalive's first ping is due one
// interval from now. Fails only when max_stream_window_size is below 262144
// (the text of tarmux_layer). The clock must outlive the session (it is
// shared for that).
base::IoResult<TarmuxSession> new_tarmux_session(std::unique_ptr<base::ByteStream> transport,
                                                 const TarmuxSessionConfig& config,
                                                 std::shared_ptr<base::Clock> clock);

// Starts the session task on its own strand of `executor`.
TarmuxSessionRef spawn_tarmux_session(const boost::asio::any_io_executor& executor,
                                      TarmuxSession session);

// Opens a stream of this side. Errors (kind Other): "Session shutdown", "Go
// away message from the other side", "No more stream ids to issue".
boost::asio::awaitable<base::IoResult<TarmuxStream>> open_tarmux_stream(
    const TarmuxSessionRef& session);

}  // namespace tarnix::core::tarmux
