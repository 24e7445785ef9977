/*
 * Keeps idle connections in one list guarded by a mutex, each tagged with its server and event
 * loop. Giving a connection back also registers the pool with a service of that loop, which
 * removes the loop's entries when the loop shuts down. The list sits behind a shared pointer that
 * the service holds weakly, so pool and loop may go in either order. Connections are destroyed
 * outside the lock where entries are dropped.
 */
#include "dns_over_tls_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarnix::core::dns::detail {

namespace asio = boost::asio;

struct SecureConnectionPool::State {
  struct Entry {
    NameServerEntry server;
    asio::execution_context* loop;
    std::unique_ptr<IdleConnection> connection;
  };

  // The entries of `loop`, taken out to be closed outside the lock.
  std::vector<Entry> remove_loop(asio::execution_context* loop) {
    std::vector<Entry> gone;
    std::lock_guard lock(mutex);
    // Entries of other loops move to the front; `of_loop` is the tail that goes.
    auto of_loop =
        std::ranges::partition(entries, [loop](const Entry& e) { return e.loop != loop; });
    std::ranges::move(of_loop, std::back_inserter(gone));
    entries.erase(of_loop.begin(), of_loop.end());
    return gone;
  }

  mutable std::mutex mutex;
  // Oldest first.
  std::vector<Entry> entries;
};

namespace {

// Closes a loop's kept connections when the loop shuts down: its sockets
// must go while the loop's reactor still exists. One per loop, holding every
// pool that kept a connection of that loop.
class PoolCloser final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit PoolCloser(asio::execution_context& loop) : service(loop) {}

  // Expired pools are pruned on each call, so the list does not grow as resolvers come and go.
  // Owners are compared without locking the weak pointers; two are the same when neither orders
  // before the other.
  void watch(const std::shared_ptr<SecureConnectionPool::State>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
    const bool known = std::ranges::any_of(pools_, [&](const auto& weak) {
      return !weak.owner_before(pool) && !pool.owner_before(weak);
    });
    if (!known) pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<SecureConnectionPool::State>> pools;
    {
      std::lock_guard lock(mutex_);
      // Taken out first, so that mutex_ is not held while a pool's own mutex is locked.
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) (void)pool->remove_loop(&context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<SecureConnectionPool::State>> pools_;
};

}  // namespace

SecureConnectionPool::SecureConnectionPool() : state_(std::make_shared<State>()) {}

SecureConnectionPool::~SecureConnectionPool() = default;

std::unique_ptr<IdleConnection> SecureConnectionPool::take(const NameServerEntry& server,
                                                           asio::execution_context& loop) {
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->loop != &loop || it->server != server) continue;
    auto connection = std::move(it->connection);
    // A reverse iterator's base() is one past its element, so the next one's base() is the element
    // itself.
    entries.erase(std::next(it).base());
    return connection;
  }
  return nullptr;
}

void SecureConnectionPool::give_back(const NameServerEntry& server, asio::execution_context& loop,
                                     std::unique_ptr<IdleConnection> connection) {
  // Registered before the entry is added, so no connection is kept that the loop's shutdown would
  // miss.
  asio::use_service<PoolCloser>(loop).watch(state_);
  // Declared before the lock and so destroyed after it.
  std::unique_ptr<IdleConnection> surplus;
  std::lock_guard lock(state_->mutex);
  auto& entries = state_->entries;
  const auto kept = std::ranges::count_if(
      entries, [&](const State::Entry& e) { return e.loop == &loop && e.server == server; });
  if (static_cast<std::size_t>(kept) >= kIdlePerServer) {
    surplus = std::move(connection);  // closed once the lock is released
    return;
  }
  entries.push_back({server, &loop, std::move(connection)});
}

std::size_t SecureConnectionPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace tarnix::core::dns::detail
