// Helpers for tests of the service runtime: a sink that records event lines,
// and running an awaitable on the runtime from the test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "core/runtime/output_sink.hpp"
#include "core/runtime/runtime_state.hpp"

namespace tarnix::core::testing {

// Records event lines in a channel the test reads.
class RecordingSink final : public OutputSink {
 public:
  RecordingSink() {
    auto [tx, rx] = base::make_channel<std::string>(64);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  boost::asio::awaitable<void> emit_event(CoreEvent event) override {
    (void)co_await tx_->send(event_line(event));
  }
  boost::asio::awaitable<std::expected<void, CoreError>> on_registered() override {
    (void)co_await tx_->send("registered");
    co_return std::expected<void, CoreError>{};
  }
  // The next line, waiting on the runtime.
  std::optional<std::string> next() {
    return boost::asio::co_spawn(RuntimeState::get().runtime().executor(), rx_->receive(),
                                 boost::asio::use_future)
        .get();
  }
  // The next line if one is there, else nothing.
  std::optional<std::string> poll() { return rx_->try_receive(); }

 private:
  std::optional<base::Sender<std::string>> tx_;
  std::optional<base::Receiver<std::string>> rx_;
};

template <class T>
T run(boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(RuntimeState::get().runtime().executor(), std::move(body),
                               boost::asio::use_future)
      .get();
}

}  // namespace tarnix::core::testing
