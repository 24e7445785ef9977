// One line's delay for the Ping request: the latency probe through that
// line's outbound, reported as one Ping event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "core/app/app_context.hpp"
#include "core/outbound/resolved_outbound.hpp"
#include "core/runtime/output_sink.hpp"
#include "tarnix/build_settings.hpp"

namespace tarnix::core {

// Emits Ping {tag, delay}: whole milliseconds of a finished probe, -1 for a
// failed one, 0 when the 10-second deadline passed (the line list shows every
// delay of 0 or less as a time-out). Waits until the sink has taken the
// event.
boost::asio::awaitable<void> ping_task(
    std::string tag, ResolvedOutbound outbound, std::shared_ptr<const app::AppContext> context,
    std::shared_ptr<OutputSink> sink, std::string host = std::string(build::kProbeHost),
    std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>());

}  // namespace tarnix::core
