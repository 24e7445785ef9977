// The tarmux session pool: proxied connections over a tarmux relay share one
// session per relay instead of a connection each.
//
// Each relay (by the pool key of its outbound's settings text) has a slot
// holding at most one current session. An acquisition opens a new stream on
// it while the session has served fewer than max_streams_per_connection
// streams and is younger than max_connection_age; otherwise, or when the
// session turns out dead (the open fails; that error is dropped), it builds a
// new connection (connect_tarmux_inner) within 5 s and opens the stream
// there. Acquisitions of one slot run one at a time under the slot's lock,
// so concurrent first acquisitions build one session, not several.
//
// A replaced session is not stopped: its streams hold shares of it, and it
// ends when the last of them goes.
//
// Bounding rebuilds, so that a relay that keeps failing is not redialled in
// a tight loop:
//   - A failure is a build that fails or times out, a freshly built session
//     that cannot open its first stream, or a session found dead less than
//     10 s after it was installed. Consecutive failures form a streak; an
//     open on a session that has lived 10 s or more ends it.
//   - After the first failure of a streak the next build may start at once;
//     after the n-th (n >= 2) not before 1 s * 2^(n-2) (at most 30 s) has
//     passed since it. An acquisition that would build earlier fails at once
//     with the streak's last error, and connects nothing.
//   - One acquisition builds at most twice (a second time only when the
//     first fresh session could not open its stream), then fails with the
//     open's error.
//   - max_streams_per_connection 0 and max_connection_age 0 would make every
//     session unusable at once; they are taken as the defaults (128, 1800 s).
//
// Failures: "acquire_tarmux called on a non-tarmux RelayConfig" (Other);
// tarmux_layer's error; the build's error unchanged; "tarmux connection
// rebuild timed out" (TimedOut) after 5 s. A failed build leaves the slot as
// it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/async_mutex.hpp"
#include "base/byte_stream.hpp"
#include "base/clock.hpp"
#include "core/config/relay_config.hpp"
#include "core/relay/leaf_context.hpp"
#include "core/relay/relay_stream.hpp"
#include "core/relay/tarmux/tarmux_session.hpp"

namespace tarnix::core::relay {

// The time limit of one connection build.
inline constexpr std::chrono::seconds kTarmuxRebuildLimit{5};
// A session found dead younger than this counts as a failed build.
inline constexpr std::chrono::seconds kTarmuxHealthyAge{10};
// The back-off after the second failure in a row, and its ceiling.
inline constexpr std::chrono::seconds kTarmuxBackoffBase{1};
inline constexpr std::chrono::seconds kTarmuxBackoffCeiling{30};

// One relay's pool entry. Its fields change only under `lock`.
struct TarmuxPoolSlot {
  base::AsyncMutex lock;
  tarmux::TarmuxSessionRef session;
  std::uint64_t streams_opened = 0;
  base::Clock::time_point created{};
  // False once the session was found dead and counted as a failure.
  bool session_alive = false;
  // The current streak of failures, its last error and when it happened.
  std::uint32_t failures = 0;
  std::optional<base::IoError> last_failure;
  base::Clock::time_point failed_at{};
  // Connections built through this slot, in all (for tests and logs).
  std::uint64_t builds = 0;
};

// The tarmux slots of one application context: an entry per pool key,
// created on first use and never removed. Thread-safe.
class TarmuxPoolRegistry {
 public:
  // The slot of `pool_key`, created empty on first use.
  std::shared_ptr<TarmuxPoolSlot> slot_for(std::uint64_t pool_key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TarmuxPoolSlot>> slots_;
};

// A stream on the relay's pooled session (see the head of this file). The
// context supplies the leaf connect and the clock that the pool's age and
// back-off rules and the sessions' timers run on.
boost::asio::awaitable<base::IoResult<TarmuxChannel>> acquire_tarmux(
    TarmuxPoolRegistry& registry, const config::RelayConfig& relay, const LeafContext& context,
    std::uint64_t pool_key);

}  // namespace tarnix::core::relay
