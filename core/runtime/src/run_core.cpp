#include "core/runtime/run_core.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <utility>

#include "base/join_first.hpp"
#include "base/task.hpp"
#include "core/inbound/launcher/inbound_launcher.hpp"
#include "core/runtime/core_event.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core {

namespace asio = boost::asio;

namespace {

// The run's byte total as the flow handler takes it; it cannot reach the
// limit in practice, but must not turn negative if it did.
std::int64_t used_bytes(std::uint64_t rx, std::uint64_t tx) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (rx > kMax || tx > kMax - rx) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rx + tx);
}

asio::awaitable<void> end_with_terminal(const std::shared_ptr<OutputSink>& output,
                                        const CoreLiveness& running) {
  running->store(false);
  CoreEvent terminal = event::Terminal{};
  co_await output->emit_event(std::move(terminal));
}

}  // namespace

asio::awaitable<void> wait_for_stop(base::Receiver<std::uint8_t> receiver) {
  (void)co_await receiver.receive();
  receiver.close();
}

asio::awaitable<void> traffic_tick(std::shared_ptr<CoreContext> context,
                                   std::shared_ptr<FlowHandler> flow,
                                   std::shared_ptr<OutputSink> output, std::int64_t outbound_id,
                                   CoreLiveness running, base::Clock& clock) {
  const app::TrafficCounters& traffic = *context->app->traffic;
  for (auto due = clock.now();; due += kTrafficTickInterval) {
    co_await clock.sleep_until(due);
    const std::uint64_t rx = traffic.rx.load(std::memory_order_relaxed);
    const std::uint64_t tx = traffic.tx.load(std::memory_order_relaxed);
    const std::int64_t used = used_bytes(rx, tx);
    const bool used_up = flow->remaining_flow() <= 0;
    if (!used_up) {
      CoreEvent counted = event::Flow{.id = outbound_id, .rx = rx, .tx = tx};
      co_await output->emit_event(std::move(counted));
    }
    CoreEvent sync = flow->deduct_local_flow(used);
    co_await output->emit_event(std::move(sync));
    if (used_up) {
      co_await end_with_terminal(output, running);
      co_return;
    }
    auto reported = co_await flow->report_flow(outbound_id, used);
    if (reported) continue;
    auto answer = co_await flow->report_trace(1, reported.error().text());
    if (answer && *answer == "Terminal") {
      co_await end_with_terminal(output, running);
      co_return;
    }
  }
}

namespace {

// How long the inbounds keep running after the connections ended, so that the
// TUN engine writes their closing segments back into the adapter.
constexpr std::chrono::milliseconds kClosingGrace{100};

// Ends the run's connections while the inbounds still run, once the first
// task of the run has ended (a stop, a failed server). With TUN mode the
// applications so see their connections closed: the last segments travel
// through the adapter before it goes.
asio::awaitable<void> end_connections(base::TaskGroup& connections) {
  auto members = connections.close();
  if (members.empty()) co_return;
  co_await base::abort_and_join(members);
  asio::steady_timer grace(co_await asio::this_coro::executor, kClosingGrace);
  (void)co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> run_core(CoreRun run) {
  const auto ex = co_await asio::this_coro::executor;
  // Whatever ends the core, it no longer runs once this frame is gone; the
  // end channel closes last, after the connection group below was closed.
  struct MarkEnded {
    CoreLiveness running;
    std::optional<CoreEndSender> ended;
    ~MarkEnded() { running->store(false); }
  } mark_ended{run.running, std::move(run.ended)};
  // Every connection the inbounds accept ends with the core, not only the
  // listeners.
  base::TaskGroup connections;

  std::vector<base::Task<void>> tasks;
  tasks.push_back(base::spawn(ex, wait_for_stop(std::move(run.stop_receiver))));

  const auto cell = run.outbound;
  proxy::InboundContext inbound_context{
      .app = run.context->app,
      .outbound = [cell] { return clone_outbound_state(*cell); },
      .connections = connections.ref(),
  };
  auto inbounds = co_await inbound::start_inbounds(std::move(inbound_context), run.inbounds);
  if (!inbounds) {
    co_await base::abort_and_join(tasks);
    co_await end_with_terminal(run.output, run.running);
    co_return std::unexpected(CoreError(std::move(inbounds.error())));
  }
  tasks.push_back(base::spawn(ex, inbound::run_inbound_servers(std::move(*inbounds))));
  if (run.started_at) {
    // Not before the ports listen: a client told Started may connect at once.
    auto& clock = RuntimeState::get().runtime().clock();
    const auto wait = std::max(*run.started_at - clock.now(), base::Clock::duration::zero());
    spawn_on_runtime(emit_after_while_running(run.output, event::Started{}, wait, run.running))
        .detach();
  }
  tasks.push_back(
      base::spawn(ex, traffic_tick(run.context, run.flow, run.output, run.outbound_id, run.running,
                                   RuntimeState::get().runtime().clock())));
  // Ends once all three have: the connections first, then the inbounds'
  // sockets and the stop channel.
  co_await base::run_until_first_ends(std::move(tasks),
                                      [&connections] { return end_connections(connections); });
  co_return std::expected<void, CoreError>{};
}

}  // namespace tarnix::core
