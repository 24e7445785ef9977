// Coroutines started on a task's own executor that end with the task: each is
// cancelled when the owner is destroyed or calls cancel_all, whichever way
// the task ends. The task's executor is a strand (or one loop's thread), so
// the children never run at the same time as the task or one another, and
// may share its state without locks. What they use must outlive them: hold
// it by shared pointer, since a cancelled child finishes a moment later.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <vector>

namespace tarnix::base {

class ChildTasks {
 public:
  explicit ChildTasks(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;
  ~ChildTasks() { cancel_all(); }

  void start(boost::asio::awaitable<void> body) {
    namespace asio = boost::asio;
    // Those that have finished gave up their share of the signal.
    std::erase_if(signals_, [](const auto& signal) { return signal.use_count() == 1; });
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    auto slot = signal->slot();
    asio::co_spawn(ex_, std::move(body),
                   asio::bind_cancellation_slot(slot, [signal](const std::exception_ptr&) {}));
  }

  void cancel_all() {
    for (auto& signal : signals_)
      signal->emit(boost::asio::cancellation_type::terminal);
    signals_.clear();
  }

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
};

}  // namespace tarnix::base
