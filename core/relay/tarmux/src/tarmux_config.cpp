/*
 * Turns the relay section of the configuration into the settings tarmux runs with: unset options
 * get their defaults here, and second counts become bounded durations. A window below the initial
 * stream window is refused. session() then picks out the part that a single session needs.
 */
#include "core/relay/tarmux/tarmux_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "core/relay/tarmux/frame.hpp"

namespace tarnix::core::tarmux {
namespace {

// Time points are 64-bit nanosecond counts: a longer time would overflow
// them when added to now, so settings stop at about a century.
constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;

// The limit is applied while the number is still unsigned, so the cast cannot turn a huge setting
// into a negative time.
std::chrono::seconds seconds_of(std::uint64_t n) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMaxSeconds)));
}

}  // namespace

TarmuxSessionConfig TarmuxConfig::session() const {
  return TarmuxSessionConfig{keepalive_interval, keepalive_enabled, connection_write_timeout,
                             inbound_backlog,    max_streams,       max_stream_window_size};
}

base::IoResult<TarmuxConfig> tarmux_layer(const config::TarmuxRelay& relay) {
  TarmuxConfig out;
  out.max_stream_window_size = relay.max_stream_window_size.value_or(kInitialStreamWindow);
  if (out.max_stream_window_size < kInitialStreamWindow)
    return std::unexpected(base::IoError::other(fmt::format(
        "tarmux: max_stream_window_size must be >= {} (256 KiB)", kInitialStreamWindow)));
  // An unset interval keeps the defaults of TarmuxConfig. Zero or a negative number switches the
  // keepalive off: -5 gives keepalive_enabled false and an interval of 0 s, instead of wrapping
  // round to a huge unsigned value.
  if (relay.keepalive_interval_secs) {
    const std::int64_t secs = *relay.keepalive_interval_secs;
    out.keepalive_enabled = secs > 0;
    out.keepalive_interval = seconds_of(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
  }
  out.connection_write_timeout = seconds_of(relay.connection_write_timeout_secs.value_or(10));
  out.max_connection_age = seconds_of(relay.max_connection_age_secs.value_or(1800));
  out.max_streams_per_connection = relay.max_streams_per_connection.value_or(128);
  out.psk = relay.psk;
  out.route = relay.route;
  out.padding_min = relay.padding_min.value_or(64);
  out.padding_max = relay.padding_max.value_or(512);
  return out;
}

base::IoResult<TarmuxConfig> tarmux_layer(const config::RelayConfig& relay) {
  const auto* tarmux = std::get_if<config::TarmuxRelay>(&relay);
  if (!tarmux)
    return std::unexpected(base::IoError::other("tarmux_layer called on a non-tarmux RelayConfig"));
  return tarmux_layer(*tarmux);
}

}  // namespace tarnix::core::tarmux
