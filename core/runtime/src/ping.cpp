#include <string>
#include <vector>

#include "core/config/outbound_record.hpp"
#include "core/outbound/outbound_settings.hpp"
#include "core/runtime/link_key.hpp"
#include "core/runtime/ping_task.hpp"
#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"
#include "platform/service_settings.hpp"

namespace tarnix::core {

void handle_ping(std::string_view items) {
  // The records that parse, with their settings decrypted when they are a
  // link (a settings text that does not decrypt is kept as received).
  std::vector<config::Outbound> records;
  std::size_t start = 0;
  for (;;) {
    const auto bar = items.find('|', start);
    const auto piece = items.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (auto record = config::parse_outbound_record(piece)) {
      if (auto settings = transfer_link(record->settings)) record->settings = std::move(*settings);
      records.push_back(std::move(*record));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }

  std::shared_ptr<CoreContext> context;
  std::shared_ptr<OutputSink> sink;
  {
    auto slots = RuntimeState::get().slots().read();
    if (slots.broken()) return;
    context = slots->context;
    sink = slots->output;
  }
  // Without a context ("ping in runtime ,but runtime not set context ") or a
  // sink ("ping in runtime ,but runtime not set output ") the whole Ping is
  // dropped, silently.
  if (!context || !sink) return;

  for (auto& record : records) {
    auto outbound = parse_outbound_settings(record.settings);
    if (!outbound) {
      spawn_on_runtime(emit_ping_failure(sink, std::move(record.tag))).detach();
      continue;
    }
    // Each probe works on a copy of the routing context of this moment.
    std::shared_ptr<const app::AppContext> probe_context = fork_core_context(*context)->app;
    spawn_on_runtime(ping_task(std::move(record.tag), std::move(*outbound),
                               std::move(probe_context), sink, platform::service_probe_host()))
        .detach();
  }
}

}  // namespace tarnix::core
