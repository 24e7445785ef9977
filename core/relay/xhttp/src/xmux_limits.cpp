/*
 * Resolves optional pool limits into concrete values, drawing some at random, and refuses a spec
 * that sets both max_concurrency and max_connections. An absent spec counts as an empty one.
 */
#include "core/relay/xhttp/xmux_limits.hpp"

#include "crypto/random.hpp"

namespace tarnix::core::xhttp {

std::expected<config::XmuxLimits, OutboundError> resolve_xmux(
    const std::optional<config::XmuxSpec>& spec) {
  const config::XmuxSpec s = spec.value_or(config::XmuxSpec{});
  if (s.max_concurrency && s.max_connections)
    return std::unexpected(OutboundError::trans_config(
        "xmux: max_concurrency and max_connections are mutually exclusive"));
  config::XmuxLimits limits;
  limits.max_concurrency = s.max_concurrency;
  // Presence decides, not value: a configured max_concurrency of 0 still makes this 0 instead of
  // 3.
  limits.max_connections = s.max_connections.value_or(s.max_concurrency ? 0 : 3);
  limits.c_max_reuse_times = s.c_max_reuse_times;
  // Drawn only when not configured, requests first.
  limits.h_max_request_times =
      s.h_max_request_times ? *s.h_max_request_times : crypto::random_between(600, 900);
  limits.h_max_reusable_secs =
      s.h_max_reusable_secs ? *s.h_max_reusable_secs : crypto::random_between(1800, 3000);
  // Unlike the two limits above, a configured 0 counts as unset and gives 45; a negative value
  // such as -1 passes through.
  limits.h_keep_alive_period =
      s.h_keep_alive_period && *s.h_keep_alive_period != 0 ? *s.h_keep_alive_period : 45;
  return limits;
}

}  // namespace tarnix::core::xhttp
