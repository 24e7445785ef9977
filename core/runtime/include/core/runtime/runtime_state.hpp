// Everything of the service that outlives one request: the runtime (4
// worker threads, an event loop each), the environment of the last Setup, the focus
// outbound cell, the slots for the core context, the output sink and the
// flow handler, and the slot with the handle of the running core.
//
// Lock order: Start takes the state lock (shared) and then the core slot;
// stop_core takes the core slot and then the state lock (shared). This cannot
// deadlock because every exclusive taker of the state lock runs on the pipe
// server's task, or before it exists.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/io_threads.hpp"
#include "base/task.hpp"
#include "core/error/core_error.hpp"
#include "core/runtime/breakable.hpp"
#include "core/runtime/core_context.hpp"
#include "core/runtime/core_event.hpp"
#include "core/runtime/focus_outbound.hpp"
#include "core/runtime/output_sink.hpp"

namespace tarnix::core {

struct FlowHandler;  // the user's allowance and the backend reports

struct RuntimeEnv {
  std::string token;
  std::string rpath;
  bool flag = false;
  std::int64_t uid = 0;
};

// The scheduler every task of the service runs on: one event loop per
// worker thread. Built once and never shut down while the service lives.
class Runtime {
 public:
  static constexpr unsigned kWorkers = 4;
  Runtime() : loops_(kWorkers, "tarnix-rt") {}
  // The loops in turn: a new task runs on the next worker.
  boost::asio::any_io_executor executor() { return loops_.next(); }
  // The time every rule of the service reads; tests put in a ManualClock.
  base::Clock& clock() { return *clock_; }
  std::shared_ptr<base::Clock> shared_clock() const { return clock_; }
  void set_clock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  // Ends the workers at process exit.
  void stop() { loops_.stop(); }

 private:
  base::IoThreads loops_;
  std::shared_ptr<base::Clock> clock_ = std::make_shared<base::SteadyClock>();
};

struct RuntimeSlots {
  std::optional<RuntimeEnv> env;
  std::shared_ptr<CoreContext> context;  // null: no context yet
  std::shared_ptr<OutputSink> output;    // null: no sink installed
  std::shared_ptr<FlowHandler> flow;     // null: no Setup yet
};

class RuntimeState {
 public:
  // Created on first use and never destroyed.
  static RuntimeState& get();

  Runtime& runtime() { return runtime_; }
  // The reference itself is never replaced, only the cell's content.
  const std::shared_ptr<FocusOutboundCell>& outbound() const { return outbound_; }
  Breakable<RuntimeSlots>& slots() { return slots_; }
  // The physical interface the cores are pinned to, for the service's own
  // requests to its backend, which must not enter the TUN adapter either.
  // Nothing until a Start found one.
  std::optional<std::uint64_t> out_interface() const {
    const std::uint64_t luid = out_interface_.load(std::memory_order_relaxed);
    if (luid == 0) return std::nullopt;
    return luid;
  }
  void set_out_interface(std::uint64_t luid) {
    out_interface_.store(luid, std::memory_order_relaxed);
  }

 private:
  RuntimeState() = default;
  std::shared_ptr<FocusOutboundCell> outbound_ = std::make_shared<FocusOutboundCell>();
  Runtime runtime_;
  Breakable<RuntimeSlots> slots_;
  std::atomic<std::uint64_t> out_interface_{0};  // 0: none (no interface has index 0)
};

// Whether a core still runs: cleared by whoever ends it (Stop, or the core
// itself) before Terminal is handed to the sink, so that no Started can
// follow that Terminal.
using CoreLiveness = std::shared_ptr<std::atomic<bool>>;

inline CoreLiveness make_core_liveness() {
  return std::make_shared<std::atomic<bool>>(true);
}

// A channel that closes when a core's run is over: its tasks have ended and
// its inbounds' sockets are closed. The run holds the only sending end and
// never sends on it.
using CoreEndSender = base::Sender<std::uint8_t>;
using CoreEndReceiver = base::Receiver<std::uint8_t>;

// The sending end of the running core's control channel (one place), with
// the core's liveness and, when the core was started by Start, the end of
// its run to wait for. Any message, or the channel closing, tells the core
// to stop.
struct CoreHandle {
  CoreHandle(base::Sender<std::uint8_t> stop, CoreLiveness running = make_core_liveness(),
             std::optional<CoreEndReceiver> ended = std::nullopt)
      : stop(std::move(stop)), running(std::move(running)), ended(std::move(ended)) {}
  base::Sender<std::uint8_t> stop;
  CoreLiveness running;
  std::optional<CoreEndReceiver> ended;
};

// How long a Start waits for the core it replaces to end.
inline constexpr std::chrono::seconds kCoreReplaceWait{3};

Breakable<std::optional<CoreHandle>>& core_slot();

std::expected<void, CoreError> install_output(std::shared_ptr<OutputSink> sink);
std::expected<void, CoreError> update_env(RuntimeEnv env);

// Puts a task on the runtime, on the next worker's loop.
base::Task<void> spawn_on_runtime(boost::asio::awaitable<void> body);

// Empties the core slot, tells a held core to stop, and hands Terminal to the
// output sink whether or not a core was running. Returns without waiting for
// the core to end.
std::expected<void, CoreError> stop_core();
// Before a Start: when the core slot is filled, stops the core as stop_core
// does and then waits, at most `limit` of the runtime's clock, until that
// core's run is over, so that its ports and device are free for the next
// core. Failures are dropped; a core that outlasts the limit is logged.
boost::asio::awaitable<void> stop_core_if_running(base::Clock::duration limit = kCoreReplaceWait);

// Stores the routing mode byte in the registered context, if there is one.
void set_proxy_policy(std::uint8_t mode);

// Task bodies handed to spawn_on_runtime.
boost::asio::awaitable<void> send_stop(CoreHandle handle);
boost::asio::awaitable<void> emit_core_event(std::shared_ptr<OutputSink> sink, CoreEvent event);
// Hands `event` to the sink after `delay` of the runtime's clock, unless the
// core no longer runs by then.
boost::asio::awaitable<void> emit_after_while_running(std::shared_ptr<OutputSink> sink,
                                                      CoreEvent event, base::Clock::duration delay,
                                                      CoreLiveness running);
boost::asio::awaitable<void> emit_ping_failure(std::shared_ptr<OutputSink> sink, std::string tag);
boost::asio::awaitable<void> notify_registered(std::shared_ptr<OutputSink> sink);

}  // namespace tarnix::core
