#include "tls/client/time_provider.hpp"

#include <chrono>

namespace tarnix::tls {

std::optional<std::uint64_t> DefaultTimeProvider::current_time() const {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 has no UNIX time to give.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace tarnix::tls
