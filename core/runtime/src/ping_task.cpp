/*
 * Probes one outbound and emits the result as a Ping event under the record's tag. handle_ping
 * detaches one task per usable record, so the arguments are taken by value and live in the
 * coroutine's own frame.
 */
#include "core/runtime/ping_task.hpp"

#include "core/proxy/outbound_probe.hpp"

namespace tarnix::core {

boost::asio::awaitable<void> ping_task(std::string tag, ResolvedOutbound outbound,
                                       std::shared_ptr<const app::AppContext> context,
                                       std::shared_ptr<OutputSink> sink, std::string host,
                                       std::shared_ptr<base::Clock> clock) {
  auto outcome = co_await proxy::probe_outbound(std::move(context), std::move(outbound),
                                                std::move(host), std::move(clock));
  CoreEvent event = event::Ping{std::move(tag), proxy::ping_delay_millis(outcome)};
  co_await sink->emit_event(std::move(event));
}

}  // namespace tarnix::core
