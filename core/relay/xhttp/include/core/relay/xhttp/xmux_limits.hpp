// The connection-reuse limits of an XHTTP connection pool, resolved from the
// relay's (or its download record's) xmux record.
#pragma once

#include <expected>
#include <optional>

#include "core/config/relay_config.hpp"
#include "core/error/outbound_error.hpp"

namespace tarnix::core::xhttp {

// At most one of max_concurrency and max_connections (none: 3 connections);
// absent request and age limits are drawn anew on every call, uniformly from
// 600..=900 requests and 1800..=3000 seconds; the keep-alive period is 45 s
// when absent or 0 and none (negative) when configured negative.
std::expected<config::XmuxLimits, OutboundError> resolve_xmux(
    const std::optional<config::XmuxSpec>& spec);

}  // namespace tarnix::core::xhttp
