/*
 * Carries out a Start request: it reads the outbound record, converts its settings, finds the
 * physical interface, pins the registered context to it and launches a run on the runtime. The
 * steps return different codes, so their order decides what is reported when several things are
 * wrong. A context, a flow handler and an output must be registered beforehand, or start_core
 * refuses. The run gets a fork of the context, while the handle that can stop it goes into the
 * core slot, where stop_core finds it.
 */
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/rate_limiter.hpp"
#include "base/utf8.hpp"
#include "core/config/outbound_record.hpp"
#include "core/error/config_error.hpp"
#include "core/outbound/outbound_settings.hpp"
#include "core/runtime/link_key.hpp"
#include "core/runtime/requests.hpp"
#include "core/runtime/run_core.hpp"
#include "core/runtime/runtime_state.hpp"
#include "platform/physical_iface.hpp"
#include "platform/service_log.hpp"

namespace tarnix::core {

namespace {

using inbound::InboundSpec;

// The result of the write is dropped, so a log that cannot be written does not change the outcome
// of Start.
void log(const std::string& line) {
  (void)platform::write_log_line(line);
}

// Listens on loopback, so other machines cannot connect to these ports.
InboundSpec local_inbound(std::string tag, std::uint16_t port, std::uint32_t mode) {
  return InboundSpec{
      .tag = std::move(tag), .listen = "127.0.0.1", .path = {}, .port = port, .mode = mode};
}

// The TUN driver library is looked for next to the service executable.
std::optional<std::string> tun_driver_path() {
  // With the error code overload a failed lookup becomes nullopt instead of an exception. An
  // executable at /opt/t/svc gives /opt/t/wintun.dll, whatever the working directory is.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string path = exe.parent_path() / "wintun.dll";
  if (!base::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// The dns inbound is there in both cases. Any mode other than kModeTun gets the socks and http
// pair, and driver_path is then unused and may be empty.
std::vector<InboundSpec> inbounds_for(std::uint32_t mode, const std::string& driver_path) {
  std::vector<InboundSpec> list;
  list.push_back(local_inbound("dns", 1053, 2));
  if (mode == kModeTun) {
    list.push_back(
        InboundSpec{.tag = "tun", .listen = {}, .path = driver_path, .port = {}, .mode = 3});
  } else {
    list.push_back(local_inbound("socks", 1086, 3));
    list.push_back(local_inbound("http", 1088, 1));
  }
  return list;
}

// Pins the registered context to the interface, unless it already is.
std::expected<void, CoreError> set_out_interface(std::uint64_t luid) {
  auto slots = RuntimeState::get().slots().write();
  if (slots.broken()) return std::unexpected(CoreError::setup("runtime lock err"));
  if (!slots->context)
    return std::unexpected(CoreError::setup("set out iface luid, but context not set"));
  // Set even if the context already has this luid, but not when there is no context.
  RuntimeState::get().set_out_interface(luid);
  // Returning here spares the rebuild of the dns that with_out_interface would do.
  if (slots->context->app->socket_options.out_if_luid == luid) return {};
  slots->context = with_out_interface(*slots->context, luid);
  return {};
}

// Hands a new core to the runtime; the state lock and the core slot stay
// held until it returns.
std::expected<void, CoreError> start_core(std::vector<InboundSpec> inbounds,
                                          const config::Outbound& record,
                                          const std::string& settings) {
  auto& state = RuntimeState::get();
  auto slots = state.slots().read();
  if (slots.broken()) return std::unexpected(CoreError::setup("setup lock err"));
  auto core = core_slot().write();
  if (core.broken()) return std::unexpected(CoreError::setup("exit lock err"));

  // A core still held is told to stop; normally the slot is empty, as the
  // pipe server stopped the core before Start.
  if (std::optional<CoreHandle> previous = std::move(*core)) {
    // Emptied at once, so a refusal further down leaves no core held, although the previous one
    // has already been told to stop.
    core->reset();
    previous->running->store(false);
    (void)previous->stop.try_send(0);
  }
  if (!slots->context)
    return std::unexpected(CoreError::setup("runtime start,but context not set"));
  auto context = fork_core_context(*slots->context);
  if (!slots->output) return std::unexpected(CoreError::setup("runtime start,but output not set"));
  if (!slots->flow) return std::unexpected(CoreError::setup("runtime start,but flow not set"));
  // With one place, a stop can be queued before the run gets round to receiving it.
  auto [handle, control] = base::make_channel<std::uint8_t>(1);
  // The sending end goes into the run and nothing is sent on it; its destruction is what tells a
  // waiter that the run is over.
  auto [run_end, ended] = base::make_channel<std::uint8_t>(1);
  // Parsed before anything is published, so bad settings leave the current outbound in place.
  auto outbound = parse_outbound_settings(settings);
  if (!outbound) return std::unexpected(CoreError(std::move(outbound.error())));
  // The rate limiter, then the new outbound for every new connection.
  if (auto limiter =
          base::RateLimiter::for_ratelimit(record.ratelimit, state.runtime().shared_clock())) {
    outbound->rate_limit_bytes = limiter->rate();
    outbound->rate_limit_bytes32 = limiter->rate();
    // Moved last, because the two lines above still read the rate from it. Without a limiter the
    // three fields keep what the parser gave them.
    outbound->rate_limiter = std::move(limiter);
  }
  // Published before the run is spawned, so its first connection already finds the new outbound.
  state.outbound()->publish(FocusOutbound{.tag = record.tag, .outbound = std::move(*outbound)});
  const CoreLiveness running = make_core_liveness();
  // Started follows a second after the start, once the inbounds listen.
  const auto started_at = state.runtime().clock().now() + std::chrono::seconds(1);
  // The lambda captures nothing and takes the run as a parameter, which is moved into the
  // coroutine's frame. Captures would be destroyed with the temporary lambda while the coroutine
  // still runs. Output and flow are copied from the slots, so one registered later does not reach
  // this run.
  spawn_on_runtime([](CoreRun run) -> boost::asio::awaitable<void> {
    (void)co_await run_core(std::move(run));
  }(CoreRun{.inbounds = std::move(inbounds),
                                   .stop_receiver = std::move(control),
                                   .context = std::move(context),
                                   .outbound = state.outbound(),
                                   .output = slots->output,
                                   .flow = slots->flow,
                                   .outbound_id = record.id,
                                   .running = running,
                                   .ended = std::move(run_end),
                                   .started_at = started_at}))
      .detach();
  *core = CoreHandle(std::move(handle), running, std::move(ended));
  return {};
}

}  // namespace

std::int32_t handle_start(std::uint32_t mode, std::string_view outbound) {
  auto record = config::parse_outbound_record(outbound);
  if (!record) {
    log("[start] parse outbound failed, err:" + record.error().display());
    return kStartRecordInvalid;
  }
  auto settings = transfer_link(record->settings);
  if (!settings) {
    log("[start] transfer link failed, code:" + std::to_string(failure_code(settings.error())));
    return kStartLinkFailed;
  }
  // Looked up on each Start, as Setup accepts having no interface and the one it found may have
  // changed since. Here a missing interface is an error.
  auto iface = platform::find_physical_iface();
  if (!iface) {
    log("[start] no physical interface, err:" + iface.error().display());
    return kStartNoInterface;
  }
  log("[start] use iface " + iface->name + " by " + iface->found_by);
  // Must come before start_core, which forks the registered context and would otherwise copy the
  // old luid.
  if (auto set = set_out_interface(iface->luid); !set) {
    log("[start] set out iface failed, err:" + set.error().display());
    return kStartOutIfaceFailed;
  }
  std::string driver_path;
  // Resolved for TUN alone, so a path that cannot be determined does not stop the other modes.
  if (mode == kModeTun) {
    auto path = tun_driver_path();
    if (!path) return kStartDriverPathFailed;
    driver_path = std::move(*path);
  }
  if (auto started = start_core(inbounds_for(mode, driver_path), *record, *settings); !started) {
    log("[start] core start failed, err:" + started.error().display());
    return kStartCoreFailed;
  }
  return kStartOk;
}

}  // namespace tarnix::core
