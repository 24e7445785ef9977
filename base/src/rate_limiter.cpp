/*
 * Limits throughput with one atomic number, the TAT: the time in nanoseconds since origin_ up to
 * which granted units are paid for. try_acquire either moves it forward and grants, or returns the
 * wait and changes nothing; acquire sleeps and retries until granted.
 */
#include "base/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace tarnix::base {

// A rate of 0 counts as 1, which also keeps the division valid. Above 1e9 the quotient would be 0,
// so the interval stays at 1 ns or more.
RateLimiter::RateLimiter(std::uint32_t rate_per_sec, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      origin_(clock_->now()),
      rate_(std::max<std::uint32_t>(rate_per_sec, 1)),
      interval_(std::max<std::int64_t>(1'000'000'000 / rate_, 1)) {}

std::optional<std::uint32_t> RateLimiter::rate_for(std::optional<std::int32_t> ratelimit_mib) {
  if (!ratelimit_mib || *ratelimit_mib <= 0) return std::nullopt;
  // Widened before multiplying: 4096 MiB is 2^32, one more than fits, and is clamped to 2^32 - 1.
  auto rate = static_cast<std::uint64_t>(*ratelimit_mib) * 1'048'576;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(rate, std::numeric_limits<std::uint32_t>::max()));
}

std::shared_ptr<RateLimiter> RateLimiter::for_ratelimit(std::optional<std::int32_t> ratelimit_mib,
                                                        std::shared_ptr<Clock> clock) {
  auto rate = rate_for(ratelimit_mib);
  if (!rate) return nullptr;
  return std::make_shared<RateLimiter>(*rate, std::move(clock));
}

std::int64_t RateLimiter::elapsed() const {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<Duration>(clock_->now() - origin_).count(), 0);
}

// With 1000 units per second the interval is 1 ms and the burst span 1 s. At time 0, 1000 units
// pass and set the TAT to 1 s; one more unit gets 1 s + 1 ms - 1 s, a wait of 1 ms.
std::optional<RateLimiter::Duration> RateLimiter::try_acquire(std::uint32_t units) {
  // At most 2^32 units of at most 1e9 ns: products stay below 2^63.
  const std::int64_t burst_span = std::int64_t{rate_} * interval_;
  const std::int64_t cost = std::int64_t{units} * interval_;
  // A request beyond the burst is checked as a full burst, or it could never pass.
  const std::int64_t checked = std::min(cost, burst_span);
  const std::int64_t now = elapsed();
  // The TAT guards no other data, so relaxed ordering is enough.
  std::int64_t tat = tat_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t start = std::max(tat, now);
    const std::int64_t allowed_at = start + checked - burst_span;
    if (allowed_at > now) return Duration(allowed_at - now);
    // The full cost is charged even when the check was capped, so an oversized request delays
    // those after it. A failed exchange reloads tat and the loop decides anew.
    if (tat_.compare_exchange_weak(tat, start + cost, std::memory_order_relaxed))
      return std::nullopt;
  }
}

boost::asio::awaitable<void> RateLimiter::acquire(std::uint32_t units) {
  while (auto wait = try_acquire(units))
    co_await clock_->sleep_for(*wait);
}

}  // namespace tarnix::base
