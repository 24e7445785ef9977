#include "core/runtime/output_sink.hpp"

namespace tarnix::core {

boost::asio::awaitable<void> PipeOutputSink::emit_event(CoreEvent event) {
  auto guard = co_await slot_->mutex.lock();
  if (!slot_->sender) co_return;
  // Waits while the client's queue is full, keeping the slot: back-pressure
  // on every emitter rather than loss. A closed queue drops the event.
  ffi::AppMsg msg{ffi::Event{event_line(event)}};
  (void)co_await slot_->sender->send(std::move(msg));
}

boost::asio::awaitable<std::expected<void, CoreError>> PipeOutputSink::on_registered() {
  co_return std::expected<void, CoreError>{};
}

}  // namespace tarnix::core
