/*
 * Keeps the process-wide runtime state and the slot of the current core, and changes both on
 * behalf of the request handlers. A changed context is a new object: the helpers copy the
 * AppContext, replace a part of it and return a fresh CoreContext, so a run holding the old one is
 * undisturbed. Stopping takes the handle out of the core slot, clears its running flag, queues the
 * stop signal and reports Terminal to the output. Work that has to wait is spawned on the
 * runtime's executor, so the synchronous functions return without waiting for it.
 */
#include "core/runtime/runtime_state.hpp"

#include <fmt/format.h>

#include "platform/service_log.hpp"

namespace tarnix::core {

RuntimeState& RuntimeState::get() {
  // Leaked on purpose: workers may still run when the process exits.
  static RuntimeState* state = new RuntimeState();
  return *state;
}

// An empty optional means that no core is held. Like the state, the slot is never destroyed, so
// work still running at exit can reach it.
Breakable<std::optional<CoreHandle>>& core_slot() {
  static auto* slot = new Breakable<std::optional<CoreHandle>>();
  return *slot;
}

// The given context keeps its own counters; a run that still holds it goes on counting there and
// not in the new object.
std::shared_ptr<CoreContext> with_fresh_counters(const CoreContext& context) {
  auto app = std::make_shared<app::AppContext>(*context.app);
  app->traffic = std::make_shared<app::TrafficCounters>();
  return std::make_shared<CoreContext>(CoreContext{std::move(app)});
}

// Gives a core pool registries of its own. The traffic counters are not replaced, so the fork
// counts into the same ones as the registered context.
std::shared_ptr<CoreContext> fork_core_context(const CoreContext& context) {
  auto app = std::make_shared<app::AppContext>(*context.app);
  app->pools = std::make_shared<app::PoolRegistries>();
  return std::make_shared<CoreContext>(CoreContext{std::move(app)});
}

std::shared_ptr<CoreContext> with_out_interface(const CoreContext& context, std::uint64_t luid) {
  auto app = std::make_shared<app::AppContext>(*context.app);
  app->socket_options.out_if_luid = luid;
  // setup_dns takes the socket options, so the new luid has to be in them before this call.
  auto dns = app::setup_dns(app->dns_config, app->socket_options);
  // Carried over from the old dns, so a change of interface does not replace it.
  dns->fake_dns = context.app->dns->fake_dns;
  app->dns = std::move(dns);
  return std::make_shared<CoreContext>(CoreContext{std::move(app)});
}

base::Task<void> spawn_on_runtime(boost::asio::awaitable<void> body) {
  return base::spawn(RuntimeState::get().runtime().executor(), std::move(body));
}

std::expected<void, CoreError> install_output(std::shared_ptr<OutputSink> sink) {
  auto& state = RuntimeState::get();
  auto slots = state.slots().write();
  if (slots.broken()) return std::unexpected(CoreError::setup("runtime lock err"));
  // The sink is copied here because the next line moves it away; in the other order the slot would
  // hold a null pointer.
  slots->output = sink;
  spawn_on_runtime(notify_registered(std::move(sink))).detach();
  return {};
}

std::expected<void, CoreError> update_env(RuntimeEnv env) {
  auto slots = RuntimeState::get().slots().write();
  if (slots.broken()) return std::unexpected(CoreError::setup("runtime lock err"));
  slots->env = std::move(env);
  return {};
}

namespace {

// stop_core, handing back the end of the stopped core's run when it has one.
std::expected<std::optional<CoreEndReceiver>, CoreError> take_and_stop_core() {
  auto core = core_slot().write();
  if (core.broken()) return std::unexpected(CoreError::setup("lock err"));
  auto slots = RuntimeState::get().slots().read();
  if (slots.broken()) return std::unexpected(CoreError::setup("setup lock err"));

  std::optional<CoreHandle> handle = std::move(*core);
  // Moving out of an optional leaves it engaged with a moved-from handle. Without the reset the
  // slot would still seem to hold a core.
  core->reset();
  std::optional<CoreEndReceiver> ended;
  if (handle) {
    // Cleared before the signal is sent, so a delayed event waiting on this flag is dropped even
    // if the run has not yet seen the stop.
    handle->running->store(false);
    // Taken out first, as the next line gives the rest of the handle away.
    ended = std::move(handle->ended);
    spawn_on_runtime(send_stop(std::move(*handle))).detach();
  }
  // Terminal goes out even when no core was held.
  if (slots->output) spawn_on_runtime(emit_core_event(slots->output, event::Terminal{})).detach();
  return ended;
}

// Nothing is ever sent: the receive ends when the run drops its sending end.
boost::asio::awaitable<void> wait_for_end(CoreEndReceiver ended) {
  (void)co_await ended.receive();
}

}  // namespace

std::expected<void, CoreError> stop_core() {
  auto stopped = take_and_stop_core();
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return {};
}

boost::asio::awaitable<void> stop_core_if_running(base::Clock::duration limit) {
  {
    // The inner scope releases this lock before take_and_stop_core locks the same slot again.
    auto core = core_slot().write();
    if (core.broken() || !core->has_value()) co_return;  // "lock err" is dropped too
  }
  auto stopped = take_and_stop_core();
  // The slot was unlocked in between, so another caller may have taken the handle; then there is
  // nothing left to wait for.
  if (!stopped || !*stopped) co_return;
  auto& clock = RuntimeState::get().runtime().clock();
  auto wait = wait_for_end(std::move(**stopped));
  auto ended = co_await base::with_timeout(clock, limit, std::move(wait));
  if (!ended) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    (void)platform::write_log_line(
        fmt::format("[start] previous core still running after {} ms", ms));
  }
}

void set_proxy_policy(std::uint8_t mode) {
  // A read lock is enough, as the slot itself stays unchanged and the mode is atomic. Without a
  // context the mode is dropped, not kept for later.
  auto slots = RuntimeState::get().slots().read();
  if (slots.broken()) return;
  if (slots->context)
    slots->context->app->control->proxy_mode.store(mode, std::memory_order_relaxed);
}

// The handle is a parameter by value, so the coroutine owns the channel's sending end until the
// send is over.
boost::asio::awaitable<void> send_stop(CoreHandle handle) {
  // Waits for the one place; a closed channel (the core is gone) takes nothing.
  (void)co_await handle.stop.send(0);
}

boost::asio::awaitable<void> emit_core_event(std::shared_ptr<OutputSink> sink, CoreEvent event) {
  co_await sink->emit_event(std::move(event));
}

boost::asio::awaitable<void> emit_after_while_running(std::shared_ptr<OutputSink> sink,
                                                      CoreEvent event, base::Clock::duration delay,
                                                      CoreLiveness running) {
  co_await RuntimeState::get().runtime().clock().sleep_for(delay);
  // Read after the sleep, so a stop during the delay suppresses the event.
  if (running->load()) co_await sink->emit_event(std::move(event));
}

boost::asio::awaitable<void> emit_ping_failure(std::shared_ptr<OutputSink> sink, std::string tag) {
  CoreEvent ping = event::Ping{std::move(tag), -2};
  co_await sink->emit_event(std::move(ping));
}

boost::asio::awaitable<void> notify_registered(std::shared_ptr<OutputSink> sink) {
  (void)co_await sink->on_registered();
}

}  // namespace tarnix::core
