#include "core/inbound/http/ready_connection_cache.hpp"

#include <functional>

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
  std::optional<UpstreamConnection> found;
  // Stale connections are closed after the lock is released.
  Queue dropped;
  {
    auto guard = co_await mutex_.lock();
    const auto now = clock_->now();
    map_.purge_expired(now);
    if (auto* queue = map_.get(key, now)) {
      while (!queue->empty()) {
        auto entry = std::move(queue->front());
        queue->pop_front();
        // A stamp in the future (the clock was set back) counts as fresh.
        if (now - entry.queued_at >= kReadyConnectionLifetime || entry.connection.closed()) {
          dropped.push_back(std::move(entry));
          continue;
        }
        found = std::move(entry.connection);
        break;
      }
    }
  }
  co_return found;
}

asio::awaitable<void> ReadyConnectionCache::put(const UpstreamKey& key,
                                                UpstreamConnection connection) {
  auto guard = co_await mutex_.lock();
  const auto now = clock_->now();
  map_.purge_expired(now);
  auto* queue = map_.get(key, now);
  if (!queue) queue = &map_.put(key, Queue{}, now);
  queue->push_back(Entry{std::move(connection), now});
}

asio::awaitable<std::size_t> ReadyConnectionCache::queued(const UpstreamKey& key) {
  auto guard = co_await mutex_.lock();
  const auto now = clock_->now();
  map_.purge_expired(now);
  auto* queue = map_.get(key, now);
  co_return queue ? queue->size() : 0;
}

std::shared_ptr<ReadyConnectionCache> create_ready_connection_cache(
    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<ReadyConnectionCache>(std::move(clock));
}

}  // namespace tarnix::core::inbound::http
