// The running core: what Start hands to the runtime once everything is
// prepared. The core brings up its local inbounds and keeps three tasks side
// by side: the stop watcher (the control channel), the inbound supervisor
// (the servers) and the traffic tick (Flow and Sync events and the backend
// reports every 10 seconds). The first of them to end ends the core.
//
// The core ends by itself, handing Terminal to the sink, when its inbounds
// cannot be started, when the traffic allowance is used up, or when the
// backend answers a trace with "Terminal". Nothing here is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/error/core_error.hpp"
#include "core/inbound/launcher/inbound_spec.hpp"
#include "core/runtime/core_context.hpp"
#include "core/runtime/flow_handler.hpp"
#include "core/runtime/focus_outbound.hpp"
#include "core/runtime/output_sink.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core {

inline constexpr std::chrono::seconds kTrafficTickInterval{10};

struct CoreRun {
  std::vector<inbound::InboundSpec> inbounds;
  // The receiving end of the channel whose sending end is the CoreHandle.
  base::Receiver<std::uint8_t> stop_receiver;
  // The run's own context (fork of the registered one): the traffic counters
  // are shared with it.
  std::shared_ptr<CoreContext> context;
  std::shared_ptr<FocusOutboundCell> outbound;
  std::shared_ptr<OutputSink> output;
  std::shared_ptr<FlowHandler> flow;
  // The Start record's id, carried by Flow events and flow reports.
  std::int64_t outbound_id = 0;
  // Cleared when the core ends, before any Terminal it sends.
  CoreLiveness running = make_core_liveness();
  // Dropped when the run is over: every task has ended, the inbounds'
  // sockets are closed and the run's connections are aborted.
  std::optional<CoreEndSender> ended;
  // When set, Started is handed to the sink at this time of the runtime's
  // clock, but never before every inbound listens, and not once the core has
  // ended.
  std::optional<base::Clock::time_point> started_at;
};

// The core task. Fails with InboundError when the inbounds cannot start
// (after Terminal was handed to the sink); nobody looks at the result.
boost::asio::awaitable<std::expected<void, CoreError>> run_core(CoreRun run);

// Ends at the first message on the channel, or when it closes.
boost::asio::awaitable<void> wait_for_stop(base::Receiver<std::uint8_t> receiver);

// Ticks at once and then every kTrafficTickInterval of `clock` (ticks missed
// while a tick's work ran follow at once). Ends only after handing Terminal
// to the sink: when the allowance is used up, or when a trace report about a
// failed flow report is answered "Terminal".
boost::asio::awaitable<void> traffic_tick(std::shared_ptr<CoreContext> context,
                                          std::shared_ptr<FlowHandler> flow,
                                          std::shared_ptr<OutputSink> output,
                                          std::int64_t outbound_id, CoreLiveness running,
                                          base::Clock& clock);

}  // namespace tarnix::core
