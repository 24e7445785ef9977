/*
 * Shares tarwan tunnels between callers, with one slot for each tunnel key. tunnel_for returns the
 * slot's live tunnel, or the remembered failure while its backoff lasts; otherwise a detached
 * keeper logs in, and the callers wait for it and then look again. A handle owns a tunnel together
 * with its task and ends both when its last reference goes. The registry's mutex guards the map
 * and a slot's mutex guards that slot; where both are held, the registry's is taken first. Slots
 * no longer needed are pruned at lookups and when a tunnel ends.
 */
#include "core/relay/tarwan_registry.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/notify.hpp"
#include "core/relay/tarwan/control_message.hpp"

namespace tarnix::core::relay {
namespace asio = boost::asio;
using base::IoError;
using base::IoKind;
using base::IoResult;

namespace {

// The tunnel task, then what follows its own end: the close (a no-op when a
// reason is set already) and the removal of slots it leaves unneeded. An
// aborted task ends at its wait, and its owner closes the tunnel.
asio::awaitable<void> run_registered_tunnel(std::shared_ptr<TarwanTunnel> tunnel,
                                            std::shared_ptr<std::atomic<bool>> ended,
                                            std::weak_ptr<TarwanRegistry> registry) {
  co_await tunnel->run();
  tunnel->close(TarwanTunnelError::shut_down());
  // Set before the prune, while this coroutine is still unfinished: alive() is then false already
  // and does not hold the slot in the map.
  ended->store(true);
  tunnel.reset();
  // The reference is weak so that a running tunnel does not keep its registry alive. With the
  // registry gone there is nothing to prune.
  if (auto owner = registry.lock()) owner->prune();
}

// Addresses the kernel would not take for the tunnel's own.
std::optional<IoError> unusable_tunnel_address(const tarwan::IPv4Bytes& bytes) {
  const asio::ip::address_v4 ip(bytes);
  if (!ip.is_unspecified() && !ip.is_multicast() && ip != asio::ip::address_v4::broadcast())
    return std::nullopt;
  return IoError::custom(IoKind::InvalidData,
                         fmt::format("tarwan: unusable tunnel address {}", ip.to_string()));
}

std::size_t tarwan_key_hash_seed() {
  std::random_device device;
  return std::uniform_int_distribution<std::size_t>{}(device);
}

}  // namespace

// The state of one key. While `opening` is set, one keeper is logging in and no second one is
// started.
struct TarwanRegistry::Slot {
  struct Failure {
    // Before this time callers get the failure back without a new login.
    base::Clock::time_point retry_at;
    IoKind kind;
    std::string message;
  };

  std::mutex mutex;  // everything below
  std::optional<Failure> failure;
  TarwanTunnelRef tunnel;
  bool opening = false;
  // Each waiter registers its own wake-up before it looks at the slot, so an
  // outcome between its look and its wait is not missed.
  std::vector<std::shared_ptr<base::Notify>> waiters;

  // The caller holds `mutex`. The list is emptied because a waiter that has to wait again
  // registers a new wake-up.
  void wake_all_locked() {
    for (auto& waiter : waiters)
      waiter->notify_one();
    waiters.clear();
  }
};

// Runs wherever the last reference goes. The registry therefore moves references out of a slot
// under its mutex and drops them after the unlock.
TarwanTunnelHandle::~TarwanTunnelHandle() {
  tunnel_->close(TarwanTunnelError::shut_down());
  task_.abort();
}

bool TarwanTunnelHandle::alive() const {
  // The end shows in three places at different times: closed() may turn true while the task is
  // still winding down, the flag is set shortly before the task returns, and is_finished() covers
  // a task that stopped without setting it.
  return !task_ended_->load() && !task_.is_finished() && !tunnel_->closed();
}

std::size_t TarwanTunnelKeyHash::operator()(const TarwanTunnelKey& key) const noexcept {
  // The seed is drawn once per registry and stays with the hasher, since a key must hash the same
  // for as long as the map holds it. The order of the slots differs between registries, so nothing
  // may rely on it.
  std::size_t h = seed;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(key.username));
  mix(std::hash<std::string>{}(key.password));
  mix(std::hash<std::string>{}(key.salt));
  mix(std::hash<Address>{}(key.server));
  mix(key.mtu);
  mix(static_cast<std::size_t>(key.encrypt));
  return h;
}

TarwanRegistry::TarwanRegistry(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), slots_(0, TarwanTunnelKeyHash{tarwan_key_hash_seed()}) {}

std::shared_ptr<TarwanRegistry> TarwanRegistry::create(std::shared_ptr<base::Clock> clock) {
  // Held by a shared pointer from the start, because open() uses weak_from_this(), which is empty
  // for an object no shared pointer owns.
  return std::shared_ptr<TarwanRegistry>(new TarwanRegistry(std::move(clock)));
}

const std::shared_ptr<TarwanRegistry>& TarwanRegistry::process() {
  // Never destroyed: its tunnels' tasks belong to the runtime, which is gone
  // by the time static objects are.
  static const auto* registry =
      new std::shared_ptr<TarwanRegistry>(create(std::make_shared<base::SteadyClock>()));
  return *registry;
}

std::size_t TarwanRegistry::slots() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void TarwanRegistry::prune() {
  std::vector<std::shared_ptr<Slot>> removed;  // released after the unlock
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [&](auto& entry) {
    auto& slot = entry.second;
    // A count of 1 means that the map alone holds the slot. New references are taken from the map
    // under mutex_, so the count cannot rise during this check. A caller or keeper still at work
    // keeps its slot in the map.
    if (slot.use_count() != 1) return false;
    std::lock_guard slot_lock(slot->mutex);
    // A slot in backoff stays too, or the next caller would find a new slot and log in early.
    if (slot->opening || (slot->tunnel && slot->tunnel->alive()) ||
        (slot->failure && now < slot->failure->retry_at))
      return false;
    // The move also keeps the slot's mutex alive, which slot_lock has yet to release when this
    // returns.
    removed.push_back(std::move(slot));
    return true;
  });
}

std::shared_ptr<TarwanRegistry::Slot> TarwanRegistry::slot_for(const TarwanTunnelKey& key) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& held = slots_[key];
    if (!held) held = std::make_shared<Slot>();
    // Copied under the lock, so that the prune below counts two references and leaves this slot
    // alone, even when it is new and empty. The prune locks mutex_ itself and has to wait until
    // this scope ends.
    slot = held;
  }
  prune();
  return slot;
}

asio::awaitable<IoResult<TarwanTunnelRef>> TarwanRegistry::open(
    TarwanTunnelKey key, std::shared_ptr<const LeafContext> context) {
  // Counts attempts, whatever their outcome.
  ++logins_;
  auto session = co_await open_tarwan_session(key, context, std::nullopt, *clock_);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (auto unusable = unusable_tunnel_address(session->tunnel_ip)) {
    // The gateway holds the session for us: give it back at once.
    const base::Bytes bye = tarwan::build_close_message(session->cipher->mode(), session->session);
    (void)co_await session->socket->send(bye);
    co_return std::unexpected(std::move(*unusable));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto tunnel = TarwanTunnel::create(executor, key, std::move(*session), context, clock_);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  // Set by the task and read by the handle. Both also hold the tunnel, so it outlasts whichever of
  // them ends first.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TarwanRegistry> owner = weak_from_this();
  auto body = run_registered_tunnel(*tunnel, ended, std::move(owner));
  auto task = base::spawn(executor, std::move(body));
  co_return std::make_shared<TarwanTunnelHandle>(std::move(*tunnel), std::move(task),
                                                 std::move(ended));
}

asio::awaitable<void> TarwanRegistry::keep(TarwanTunnelKey key, std::shared_ptr<Slot> slot,
                                           std::shared_ptr<const LeafContext> context) {
  // Also when the keeper is dropped before its end (cancelled, or the
  // runtime stopping), so that its waiters start another one.
  struct Finish {
    std::shared_ptr<Slot> slot;
    ~Finish() {
      std::lock_guard lock(slot->mutex);
      slot->opening = false;
      slot->wake_all_locked();
    }
  } finish{slot};

  // `finish` was made before these locals and is destroyed after them. When its destructor locks
  // the mutex and wakes the waiters, the lock below is released and the outcome is in the slot.
  // Declared after `lock`, it would lock the same mutex twice.
  auto opened = co_await open(key, std::move(context));
  TarwanTunnelRef previous;  // dropped after the unlock
  std::lock_guard lock(slot->mutex);
  if (opened) {
    previous = std::exchange(slot->tunnel, std::move(*opened));
  } else {
    // Refused authentication has a backoff of its own, told apart by the kind the login gave the
    // error.
    const auto backoff = opened.error().kind() == IoKind::PermissionDenied
                             ? base::Clock::duration(kTarwanAuthBackoff)
                             : base::Clock::duration(kTarwanBackoff);
    slot->failure =
        Slot::Failure{clock_->now() + backoff, opened.error().kind(), opened.error().display()};
  }
}

asio::awaitable<IoResult<TarwanTunnelRef>> TarwanRegistry::tunnel_for(
    TarwanTunnelKey key, std::shared_ptr<const LeafContext> context) {
  auto slot = slot_for(key);
  const auto executor = co_await asio::this_coro::executor;
  // Each round looks at the slot anew. After a wake-up it holds a tunnel or a failure, or neither
  // when the keeper was dropped early; then one of the woken callers starts the next keeper.
  for (;;) {
    auto wake = std::make_shared<base::Notify>();
    TarwanTunnelRef dead;  // dropped after the unlock
    bool start_keeper = false;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->tunnel && slot->tunnel->alive()) {
        // The latest caller's context takes the place of the earlier one for the tunnel's
        // re-logins.
        slot->tunnel->tunnel().set_context(context);
        TarwanTunnelRef live = slot->tunnel;
        co_return live;
      }
      if (slot->failure) {
        if (clock_->now() < slot->failure->retry_at)
          co_return std::unexpected(IoError::custom(slot->failure->kind, slot->failure->message));
        // The backoff is over, and with the failure gone this round goes on to a new login.
        slot->failure.reset();
      }
      if (!slot->opening) {
        slot->opening = true;
        start_keeper = true;
      }
      dead = std::move(slot->tunnel);
      slot->waiters.push_back(wake);
    }
    dead.reset();
    if (start_keeper) {
      auto body = keep(key, slot, context);
      // Detached, so the login goes on when the caller that started it is cancelled, and the
      // others waiting on the slot still get its outcome.
      base::spawn(executor, std::move(body)).detach();
    }
    co_await wake->notified();
  }
}

}  // namespace tarnix::core::relay
