// The wall clock of the TLS client: ticket ages, session expiry and the time
// a server certificate must be valid at are all whole UNIX seconds. Shared by
// every connection of a configuration; tests put a fixed clock in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tls/error/tls_error.hpp"

namespace tarnix::tls {

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  virtual std::string debug() const = 0;
  // Seconds since 1970-01-01 UTC, or nothing when the time is unknown.
  virtual std::optional<std::uint64_t> current_time() const = 0;
};

// The system clock.
class DefaultTimeProvider final : public TimeProvider {
 public:
  std::string debug() const override { return "DefaultTimeProvider"; }
  std::optional<std::uint64_t> current_time() const override;
};

// The current time where its absence fails the handshake: FailedToGetCurrentTime.
inline std::expected<std::uint64_t, TlsError> current_time_or_error(const TimeProvider& time) {
  if (auto now = time.current_time()) return *now;
  return std::unexpected(TlsError::failed_to_get_current_time());
}

}  // namespace tarnix::tls
