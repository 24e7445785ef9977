/*
 * Hands out channels on pooled tarmux sessions, with one slot for each pool key. acquire_tarmux
 * finds the slot in the registry, then holds the slot's own lock until it returns, so opens and
 * builds for one key run one after another while other keys go on. It tries the session in the
 * slot first and builds a new one when that is missing, too old, used up or unable to open a
 * stream. Failures are counted in the slot, so later callers share the growing pause between
 * builds.
 */
#include "core/relay/tarmux_pool.hpp"

#include <algorithm>
#include <variant>

#include "core/relay/tarmux/tarmux_config.hpp"
#include "core/relay/tarmux_connect.hpp"

namespace tarnix::core::relay {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultMaxStreams = 128;
constexpr std::chrono::seconds kDefaultMaxAge{1800};
// Builds within one acquisition.
constexpr int kBuildsPerAcquisition = 2;

// A clock reading from before the creation gives age zero, so the limits are not compared with a
// negative age.
base::Clock::duration age_of(const TarmuxPoolSlot& slot, base::Clock::time_point now) {
  return now < slot.created ? base::Clock::duration::zero() : now - slot.created;
}

void note_failure(TarmuxPoolSlot& slot, const base::IoError& error, base::Clock::time_point now) {
  ++slot.failures;
  slot.last_failure = error;
  slot.failed_at = now;
}

// The earliest start of the next build: at once after the first failure of
// a streak, then 1 s, 2 s, 4 s ... up to 30 s after the last failure.
base::Clock::time_point next_build_at(const TarmuxPoolSlot& slot) {
  if (slot.failures < 2) return slot.failed_at;
  // With 5 failures this is 3 doublings, a pause of 8 s; with 7 it is 5, and the 32 s are cut to
  // 30 s. The cap of 16 keeps the shift in range however long the streak grows.
  const std::uint32_t doublings = std::min<std::uint32_t>(slot.failures - 2, 16);
  const auto delay = std::min<std::chrono::seconds>(kTarmuxBackoffBase * (1LL << doublings),
                                                    kTarmuxBackoffCeiling);
  return slot.failed_at + delay;
}

}  // namespace

std::shared_ptr<TarmuxPoolSlot> TarmuxPoolRegistry::slot_for(std::uint64_t pool_key) {
  // This mutex covers the map alone. The slot's fields are guarded by the slot's own lock, taken
  // later by acquire_tarmux.
  std::lock_guard lock(mutex_);
  auto& slot = slots_[pool_key];
  if (!slot) slot = std::make_shared<TarmuxPoolSlot>();
  return slot;
}

asio::awaitable<base::IoResult<TarmuxChannel>> acquire_tarmux(TarmuxPoolRegistry& registry,
                                                              const config::RelayConfig& relay,
                                                              const LeafContext& context,
                                                              std::uint64_t pool_key) {
  const auto* tarmux_relay = std::get_if<config::TarmuxRelay>(&relay);
  if (!tarmux_relay)
    co_return std::unexpected(
        base::IoError::other("acquire_tarmux called on a non-tarmux RelayConfig"));
  const std::shared_ptr<TarmuxPoolSlot> slot = registry.slot_for(pool_key);
  const auto config = tarmux::tarmux_layer(*tarmux_relay);
  // A bad configuration returns before the slot is locked, so it is not counted as a failure and
  // starts no pause.
  if (!config) co_return std::unexpected(config.error());
  const std::uint64_t max_streams = config->max_streams_per_connection == 0
                                        ? kDefaultMaxStreams
                                        : config->max_streams_per_connection;
  const base::Clock::duration max_age =
      config->max_connection_age.count() == 0 ? kDefaultMaxAge : config->max_connection_age;
  base::Clock& clock = *context.clock;

  auto guard = co_await slot->lock.lock();
  int builds = 0;
  bool fresh = false;  // the slot's session was built by this acquisition
  // Example with no earlier failures: an old session fails to open and is not counted, the first
  // build's session fails and counts one, the second build starts at once, and if its session
  // fails too, `builds` is 2 and that error is returned.
  for (;;) {
    std::optional<base::IoError> open_error;
    const auto now = clock.now();
    const auto age = age_of(*slot, now);
    if (slot->session && slot->streams_opened < max_streams && age < max_age) {
      const tarmux::TarmuxSessionRef session = slot->session;
      auto channel = co_await open_tarmux_channel(session);
      if (channel) {
        // Nothing here lowers this count when a channel ends. With a limit of 128, the 129th
        // acquisition builds a new session.
        ++slot->streams_opened;
        // A successful build alone does not end a streak. Otherwise a peer that accepts
        // connections and soon drops them would be dialled again and again without a pause.
        if (age >= kTarmuxHealthyAge) slot->failures = 0;
        co_return std::move(*channel);
      }
      // The session is dead. Its error is not reported unless nothing
      // better can be built; a session that died young counts as a failure
      // (once).
      open_error = std::move(channel.error());
      if ((fresh || age < kTarmuxHealthyAge) && slot->session_alive) {
        note_failure(*slot, *open_error, now);
        slot->session_alive = false;
      }
      if (builds >= kBuildsPerAcquisition) co_return std::unexpected(std::move(*open_error));
    }

    if (slot->failures > 0 && now < next_build_at(*slot))
      co_return std::unexpected(*slot->last_failure);
    ++builds;
    auto connect = connect_tarmux_inner(tarmux_relay->inner, *config, context);
    // Two results are nested: the outer one is empty when the time ran out, the inner one holds
    // the session or the connect error. The limit runs from the top of this round, so a slow open
    // above uses up part of it.
    auto built = co_await base::with_deadline(clock, now + kTarmuxRebuildLimit, std::move(connect));
    if (!built) {
      const base::IoError error =
          base::IoError::custom(base::IoKind::TimedOut, "tarmux connection rebuild timed out");
      note_failure(*slot, error, clock.now());
      co_return std::unexpected(error);
    }
    if (!*built) {
      note_failure(*slot, built->error(), clock.now());
      co_return std::unexpected(std::move(built->error()));
    }
    slot->session = std::move(**built);
    // These fields describe the session and start anew with it; `failures` belongs to the slot and
    // stays.
    slot->streams_opened = 0;
    slot->created = clock.now();
    slot->session_alive = true;
    ++slot->builds;
    fresh = true;
  }
}

}  // namespace tarnix::core::relay
