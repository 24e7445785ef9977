#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core {

void handle_ping(std::string_view /*items*/) {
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
  // A context exists only once Setup can build one; probing the records
  // arrives with the outbound parser.
}

}  // namespace tarnix::core
