// The latency probe of one outbound: the probe's HTTP exchange over the
// outbound's own connect path (no route decision, no counting, no rate
// limit; the probe host goes to the outbound unresolved).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "core/app/app_context.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/proxy/latency_probe.hpp"

namespace tarnix::core::proxy {

// Probes `host` on port 80 through `outbound` within kProbeDeadline.
boost::asio::awaitable<ProbeOutcome> probe_outbound(std::shared_ptr<const app::AppContext> context,
                                                    ResolvedOutbound outbound, std::string host,
                                                    std::shared_ptr<base::Clock> clock);

}  // namespace tarnix::core::proxy
