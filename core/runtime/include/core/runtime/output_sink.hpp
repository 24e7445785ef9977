// Where core events go. The service's sink hands each event, as an Event
// message, to the pipe client connected at that moment (through the
// EventSlot); without a client the event is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "base/async_mutex.hpp"
#include "base/channel.hpp"
#include "core/error/core_error.hpp"
#include "core/runtime/core_event.hpp"
#include "ffi/app_msg.hpp"

namespace tarnix::core {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual boost::asio::awaitable<void> emit_event(CoreEvent event) = 0;
  // Awaited once, in a task of its own, right after the sink is registered.
  virtual boost::asio::awaitable<std::expected<void, CoreError>> on_registered() = 0;
};

// The sending end of the connected client's outbound queue, or nothing.
// Waiters on the mutex are served in arrival order, so lines reach the pipe
// in the order their emitters obtained it.
struct EventSlot {
  base::AsyncMutex mutex;
  std::optional<base::Sender<ffi::AppMsg>> sender;  // guarded by mutex
};

class PipeOutputSink final : public OutputSink {
 public:
  explicit PipeOutputSink(std::shared_ptr<EventSlot> slot) : slot_(std::move(slot)) {}
  boost::asio::awaitable<void> emit_event(CoreEvent event) override;
  boost::asio::awaitable<std::expected<void, CoreError>> on_registered() override;

 private:
  std::shared_ptr<EventSlot> slot_;
};

}  // namespace tarnix::core
