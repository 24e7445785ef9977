// The idle upstream HTTP connections of one proxy listener, ready for the
// next request to the same origin. Each listener (the HTTP port and the mixed
// port) owns one; all connections of the listener share it.
//
// Keyed by scheme and target, so that a plain connection never carries a
// request meant for TLS and the other way round. Each key holds a queue,
// oldest first; a connection is dropped when it is taken 20 s or more after
// it was queued, and a key unused (neither looked up nor added to) for 20 s
// goes with all its connections. An HTTP/1 connection is queued only once
// its response has been read completely and it can carry another request;
// an HTTP/2 connection as soon as a response head has arrived on it, since
// it carries any number of requests at once.
//
// A queued HTTP/1 connection is watched while it rests: when the server
// closes it, resets it or sends anything, it is closed at once and dropped
// when a lookup meets it (idle_http1_connection.hpp). An HTTP/2 connection
// has its own driver, which notices the same.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.hpp"
#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "base/lru_cache.hpp"
#include "core/common/address.hpp"

namespace tarnix::core::inbound::http {

inline constexpr std::chrono::seconds kReadyConnectionLifetime{20};

struct UpstreamKey {
  std::string scheme;  // "http" or "https"
  Address target;      // as the request URI names it; names compare exactly

  friend bool operator==(const UpstreamKey&, const UpstreamKey&) = default;
};

struct UpstreamKeyHash {
  std::size_t operator()(const UpstreamKey& key) const noexcept;
};

// The sending half of an HTTP/2 connection, whose driver runs as a task of
// its own (see upstream_h2.hpp).
class Http2Sender;
// A queued HTTP/1 connection and the task that watches it.
class IdleHttp1Connection;

// The sending half of one connection to an origin: an idle HTTP/1
// connection (the routed stream, with TLS for "https"), or an HTTP/2
// connection. Dropping it closes an HTTP/1 connection at once, and lets an
// HTTP/2 connection finish the exchanges in progress and close.
struct UpstreamConnection {
  std::unique_ptr<base::ByteStream> stream;  // HTTP/1
  std::shared_ptr<Http2Sender> h2;           // HTTP/2, when set

  // An HTTP/2 connection whose driver has ended or that the server sent
  // away; an HTTP/1 connection without its stream.
  bool closed() const;
};

class ReadyConnectionCache {
 public:
  explicit ReadyConnectionCache(std::shared_ptr<base::Clock> clock);

  // The oldest usable connection queued for `key`; older ones found stale or
  // ended by their server on the way are closed. An emptied queue stays.
  boost::asio::awaitable<std::optional<UpstreamConnection>> take(const UpstreamKey& key);
  // Queues `connection` at the back of `key`'s queue, stamped now; an HTTP/1
  // connection is watched from here on, by a task on the caller's executor.
  boost::asio::awaitable<void> put(const UpstreamKey& key, UpstreamConnection connection);
  // Connections queued for `key` now, and how many of them their server has
  // ended; a lookup like take(), so it refreshes the key.
  struct Count {
    std::size_t connections = 0;
    std::size_t ended = 0;
  };
  boost::asio::awaitable<Count> queued(const UpstreamKey& key);

  base::Clock& clock() const { return *clock_; }

 private:
  struct Entry {
    UpstreamConnection connection;              // HTTP/2
    std::shared_ptr<IdleHttp1Connection> idle;  // HTTP/1, with its stream
    base::Clock::time_point queued_at;
  };
  using Queue = std::deque<Entry>;

  std::shared_ptr<base::Clock> clock_;
  base::AsyncMutex mutex_;
  base::LruCache<UpstreamKey, Queue, UpstreamKeyHash> map_;
};

std::shared_ptr<ReadyConnectionCache> create_ready_connection_cache(
    std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>());

}  // namespace tarnix::core::inbound::http
