// A rate limiter of the generic cell rate algorithm (GCRA), shared by every
// connection of an outbound.
//
// Rate r units per second: each unit moves the theoretical arrival time (TAT)
// on by the emission interval t = 1e9 / r ns (integer division, at least
// 1 ns). A request conforms when the TAT it leaves behind is at most r * t
// ahead of now, so a burst of r units (tolerance t * (r - 1)) passes at once,
// and the whole burst is available when the limiter is made. The TAT is one
// atomic value updated by compare-and-swap, so connections drawing on one
// limiter never wait on a lock.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"

namespace tarnix::base {

class RateLimiter {
 public:
  using Duration = std::chrono::nanoseconds;

  // A rate of 0 is taken as 1.
  RateLimiter(std::uint32_t rate_per_sec, std::shared_ptr<Clock> clock);

  // The rate for an outbound record's "ratelimit" (MiB per second):
  // ratelimit * 1,048,576, capped at 4,294,967,295; nothing when the value is
  // absent, 0 or negative.
  static std::optional<std::uint32_t> rate_for(std::optional<std::int32_t> ratelimit_mib);
  // A limiter with that rate, or null when there is none.
  static std::shared_ptr<RateLimiter> for_ratelimit(std::optional<std::int32_t> ratelimit_mib,
                                                    std::shared_ptr<Clock> clock);

  std::uint32_t rate() const { return rate_; }
  Duration emission_interval() const { return Duration(interval_); }

  // Takes `units` now and returns nothing, or takes nothing and returns how
  // long to wait before asking again. A request larger than the burst passes
  // once the full burst has built up, and the units beyond it are paid for by
  // the requests after it.
  std::optional<Duration> try_acquire(std::uint32_t units);

  // Waits on the clock until `units` are taken. Cancellable like any sleep.
  boost::asio::awaitable<void> acquire(std::uint32_t units);

 private:
  std::int64_t elapsed() const;

  std::shared_ptr<Clock> clock_;
  const Clock::time_point origin_;
  const std::uint32_t rate_;
  const std::int64_t interval_;  // ns per unit
  // ns after origin_. Starts at 0: the whole burst is free.
  std::atomic<std::int64_t> tat_{0};
};

}  // namespace tarnix::base
