// Building blocks shared by the async primitives of base/: a parked completion
// handler, a FIFO of parked waiters, and the hook that removes a waiter when
// its operation is cancelled.
//
// The pattern every primitive follows:
//   - its state lives behind a shared_ptr and one std::mutex;
//   - a waiter is taken out of its queue only under that mutex, and whoever
//     takes it out (a notifier or the cancellation hook) is the one that
//     completes it, so a hand-over and a cancellation can never both happen;
//   - completions are posted to the handler's associated executor after the
//     mutex is released, never run inline;
//   - user values are destroyed outside the mutex, since their destructors may
//     call back into the same primitive.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarnix::base::detail {

// A parked completion handler of signature void(error_code, Args...).
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  // Queues the handler on its associated executor. Called at most once, with
  // no lock held.
  virtual void post(boost::system::error_code ec, Args... args) = 0;
};

// Calls the handler with the completion arguments unchanged.
struct PassArgs {
  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) const {
    std::forward<Handler>(handler)(std::forward<Args>(args)...);
  }
};

template <class Handler, class Invoke, class... Args>
class HandlerCompletion final : public Completion<Args...> {
 public:
  HandlerCompletion(Handler handler, Invoke invoke)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        invoke_(std::move(invoke)) {}

  void post(boost::system::error_code ec, Args... args) override {
    // The work travels with the handler: a cancellation hook may keep this
    // object alive long after the completion, and must not keep the
    // execution context busy meanwhile.
    auto work = std::move(work_);
    boost::asio::post(work, [work, handler = std::move(handler_), invoke = std::move(invoke_), ec,
                             ... args = std::move(args)]() mutable {
      invoke(std::move(handler), ec, std::move(args)...);
    });
  }

 private:
  // Holding tracked work keeps the handler's execution context running while
  // the waiter is parked, as any pending Asio operation does. A handler with
  // no executor of its own completes on Asio's system executor.
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  WorkExecutor work_;
  Handler handler_;
  Invoke invoke_;
};

template <class... Args, class Handler, class Invoke = PassArgs>
std::unique_ptr<Completion<Args...>> make_completion(Handler&& handler, Invoke invoke = {}) {
  return std::make_unique<HandlerCompletion<std::decay_t<Handler>, Invoke, Args...>>(
      std::forward<Handler>(handler), std::move(invoke));
}

// Base of a queued waiter: where it sits in its WaitQueue, if anywhere.
// Guarded by the owning primitive's mutex.
template <class Node>
struct WaitNode {
  bool queued = false;
  typename std::list<std::shared_ptr<Node>>::iterator position{};
};

// FIFO of waiters with removal from the middle in O(1), for cancellation.
template <class Node>
class WaitQueue {
 public:
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  Node& front() const { return *nodes_.front(); }

  void push_back(std::shared_ptr<Node> node) {
    Node& n = *node;
    n.position = nodes_.insert(nodes_.end(), std::move(node));
    n.queued = true;
  }

  std::shared_ptr<Node> pop_front() {
    if (nodes_.empty()) return nullptr;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    return node;
  }

  // Takes the node out if it is still queued. False when a notifier already
  // took it, which means its completion is on its way.
  bool remove(Node& node) {
    if (!node.queued) return false;
    nodes_.erase(node.position);
    node.queued = false;
    return true;
  }

  std::list<std::shared_ptr<Node>> take_all() {
    for (auto& node : nodes_)
      node->queued = false;
    return std::exchange(nodes_, {});
  }

 private:
  std::list<std::shared_ptr<Node>> nodes_;
};

// Installed in a waiting operation's cancellation slot. It may outlive both
// the operation and the primitive (a slot keeps its handler until the next
// operation replaces it), so it holds the state weakly and the node strongly;
// the state's cancel() is a no-op for a node that is no longer queued.
template <class State, class Node>
class CancelHook {
 public:
  CancelHook(std::weak_ptr<State> state, std::shared_ptr<Node> node)
      : state_(std::move(state)), node_(std::move(node)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    // Taking a waiter out of a queue has no side effect, which satisfies
    // terminal, partial and total cancellation alike.
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none)
      return;
    if (auto state = state_.lock()) state->cancel(*node_);
  }

 private:
  std::weak_ptr<State> state_;
  std::shared_ptr<Node> node_;
};

// Arms the slot for a node that was just queued. Called on the initiating
// thread after the queue's lock is released: the slot's owner emits only from
// that same strand (a coroutine's cancellation) or after every operation of a
// group has been initiated (parallel_group), so nothing emits concurrently.
template <class State, class Node, class Slot>
void arm_cancellation(Slot& slot, const std::shared_ptr<State>& state, std::shared_ptr<Node> node) {
  if (slot.is_connected())
    slot.template emplace<CancelHook<State, Node>>(std::weak_ptr<State>(state), std::move(node));
}

}  // namespace tarnix::base::detail
