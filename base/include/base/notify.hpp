// Wakes waiting coroutines without passing data.
//
// notify_one() wakes the longest-waiting waiter, or stores a single permit
// when nobody waits (several calls still store one), so a notification sent
// just before the waiter arrives is not lost. notify_waiters() wakes everyone
// waiting right now and stores nothing.
//
// Thread-safe. A waiter cancelled while waiting is removed; if the
// notification reached it first, its wait completes normally instead, so a
// notification is never swallowed by a cancelled waiter without it knowing.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>

#include "base/detail/wait_queue.hpp"

namespace tarnix::base {

namespace detail {

class NotifyState : public std::enable_shared_from_this<NotifyState> {
 public:
  struct Node : WaitNode<Node> {
    std::unique_ptr<Completion<>> done;
  };

  ~NotifyState();

  void notify_one();
  void notify_waiters();
  bool try_take_permit();
  std::size_t waiting() const;
  void cancel(Node& node);

  template <class Handler>
  void start_wait(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->done = make_completion<>(std::forward<Handler>(handler));
    if (park_or_take_permit(node)) {
      arm_cancellation(slot, shared_from_this(), std::move(node));
    } else {
      node->done->post({});
    }
  }

 private:
  // Consumes the permit, or queues the node when there is none. True when
  // the node was queued.
  bool park_or_take_permit(const std::shared_ptr<Node>& node);

  mutable std::mutex mutex_;
  bool permit_ = false;
  WaitQueue<Node> waiters_;
};

}  // namespace detail

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Completes once notified; operation_aborted when cancelled while waiting.
  // Signature: void(boost::system::error_code).
  template <class Token>
  auto async_notified(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::NotifyState> state) {
          state->start_wait(std::move(handler));
        },
        token, state_);
  }

  // Cancellation throws operation_aborted.
  boost::asio::awaitable<void> notified();

  // Consumes a stored permit without waiting; false when there is none.
  bool try_notified();

  // Number of coroutines waiting now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace tarnix::base
