/*
 * Keeps upstream connections for reuse in one queue per scheme and target, guarded by a mutex.
 * put() stamps and appends a connection, and take() hands out the oldest one still usable. An
 * HTTP/1 entry lives in `idle`, where its stream is watched, and an HTTP/2 entry in `connection`,
 * so checks on an entry branch on `idle`. Closing dropped connections and waiting for a watch to
 * stop happen outside the lock.
 */
#include "core/inbound/http/ready_connection_cache.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>

#include "idle_http1_connection.hpp"
#include "upstream_h2.hpp"

namespace tarnix::core::inbound::http {

namespace asio = boost::asio;

bool UpstreamConnection::closed() const {
  if (h2) return h2->closed();
  return !stream;
}

std::size_t UpstreamKeyHash::operator()(const UpstreamKey& key) const noexcept {
  return std::hash<std::string>{}(key.scheme) * 31 + std::hash<Address>{}(key.target);
}

// Unbounded (capacity 0): the 20-second rule alone clears keys.
ReadyConnectionCache::ReadyConnectionCache(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), map_(0, kReadyConnectionLifetime) {}

asio::awaitable<std::optional<UpstreamConnection>> ReadyConnectionCache::take(
    const UpstreamKey& key) {
  while (true) {
    std::optional<Entry> found;
    // Stale and ended connections are closed after the lock is released.
    Queue dropped;
    {
      auto guard = co_await mutex_.lock();
      const auto now = clock_->now();
      map_.purge_expired(now);
      if (auto* queue = map_.get(key, now)) {
        // put() appends to an existing queue, so its entries differ in age and each is judged by
        // its own stamp: with a lifetime of 20 s, one queued at 100 s is fresh at 119 s and stale
        // at 120 s.
        while (!queue->empty()) {
          auto entry = std::move(queue->front());
          queue->pop_front();
          // A stamp in the future (the clock was set back) counts as fresh.
          const bool stale = now - entry.queued_at >= kReadyConnectionLifetime;
          // claim() changes the entry's state, so it runs only for a fresh one; once it succeeds,
          // the watch can no longer close the stream.
          const bool usable =
              !stale && (entry.idle ? entry.idle->claim() : !entry.connection.closed());
          if (!usable) {
            dropped.push_back(std::move(entry));
            continue;
          }
          found = std::move(entry);
          break;
        }
      }
    }
    dropped.clear();
    if (!found) co_return std::nullopt;
    if (!found->idle) co_return std::move(found->connection);
    if (auto stream = co_await found->idle->take_stream())
      co_return UpstreamConnection{std::move(stream), nullptr};
    // The server spoke just as the connection was claimed: the next one.
  }
}

asio::awaitable<void> ReadyConnectionCache::put(const UpstreamKey& key,
                                                UpstreamConnection connection) {
  Entry entry;
  if (connection.stream) {
    // The watch starts before the entry is queued, so the server may end the connection in
    // between; take() then fails to claim it and drops it.
    const auto ex = co_await asio::this_coro::executor;
    entry.idle = std::make_shared<IdleHttp1Connection>(ex, std::move(connection.stream));
  } else {
    entry.connection = std::move(connection);
  }
  auto guard = co_await mutex_.lock();
  const auto now = clock_->now();
  map_.purge_expired(now);
  auto* queue = map_.get(key, now);
  if (!queue) queue = &map_.put(key, Queue{}, now);
  entry.queued_at = now;
  queue->push_back(std::move(entry));
}

asio::awaitable<ReadyConnectionCache::Count> ReadyConnectionCache::queued(const UpstreamKey& key) {
  auto guard = co_await mutex_.lock();
  const auto now = clock_->now();
  map_.purge_expired(now);
  Count count;
  if (const auto* queue = map_.get(key, now)) {
    // Ended entries still in the queue are part of this total.
    count.connections = queue->size();
    for (const auto& entry : *queue)
      if (entry.idle ? entry.idle->ended() : entry.connection.closed()) ++count.ended;
  }
  co_return count;
}

std::shared_ptr<ReadyConnectionCache> create_ready_connection_cache(
    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<ReadyConnectionCache>(std::move(clock));
}

}  // namespace tarnix::core::inbound::http
