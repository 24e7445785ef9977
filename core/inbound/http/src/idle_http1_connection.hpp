// An HTTP/1 connection resting in the ready-connection cache, with a task of
// its own that watches it while nobody uses it.
//
// An HTTP/1 server sends nothing unasked, so whatever makes an idle
// connection readable ends it: the server closed it (the usual keep-alive
// time-out), reset it, or sent stray bytes (a late 408, garbage). The watch
// then closes the stream at once, so the socket does not sit half-closed in
// CLOSE-WAIT until the next lookup, and the next request to that origin is
// not sent on a dead connection.
//
// Taking the connection back is two steps: claim(), under the cache's lock,
// decides between a request and the watch, and take_stream() stops the watch
// and waits for its task to end before the stream changes hands, since that
// task is suspended inside the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/byte_stream.hpp"
#include "base/task.hpp"

namespace tarnix::core::inbound::http {

class IdleHttp1Connection {
 public:
  // Starts watching `stream` on `ex`.
  IdleHttp1Connection(const boost::asio::any_io_executor& ex,
                      std::unique_ptr<base::ByteStream> stream);
  // Stops the watch; the stream closes when the watch task has unwound.
  ~IdleHttp1Connection() = default;
  IdleHttp1Connection(const IdleHttp1Connection&) = delete;
  IdleHttp1Connection& operator=(const IdleHttp1Connection&) = delete;

  // The server ended the connection (or spoke) while it rested; its stream
  // is closed.
  bool ended() const;
  // Reserves the connection for one request: false when it has ended. At
  // most one claim succeeds.
  bool claim();
  // After a successful claim: stops the watch and hands over the stream, or
  // null when the server spoke just as the connection was claimed.
  boost::asio::awaitable<std::unique_ptr<base::ByteStream>> take_stream();

 private:
  struct State;
  static boost::asio::awaitable<void> watch(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  base::Task<void> watch_;  // dropping it aborts the watch
};

}  // namespace tarnix::core::inbound::http
