/*
 * Wakes coroutines that wait for a signal and keeps a single permit when notify_one finds nobody
 * waiting. Notify forwards to a shared NotifyState, whose mutex guards both the waiter list and
 * the permit. Whoever takes a node off the list posts its completion, after letting go of the
 * lock, so no node completes twice.
 */
#include "base/notify.hpp"

#include <boost/asio/error.hpp>
#include <list>

namespace tarnix::base {
namespace detail {

NotifyState::~NotifyState() {
  // Nobody can notify a primitive that is gone: release its waiters rather
  // than leave their coroutines suspended for ever.
  for (auto& node : waiters_.take_all())
    node->done->post(boost::asio::error::operation_aborted);
}

void NotifyState::notify_one() {
  std::shared_ptr<Node> woken;
  {
    std::lock_guard lock(mutex_);
    woken = waiters_.pop_front();
    // The permit is a flag, not a count: three calls without a waiter still let only one later
    // wait through.
    if (!woken) permit_ = true;
  }
  if (woken) woken->done->post({});
}

// Leaves the permit alone, so a call that finds no waiters has no effect on later ones.
void NotifyState::notify_waiters() {
  std::list<std::shared_ptr<Node>> woken;
  {
    std::lock_guard lock(mutex_);
    woken = waiters_.take_all();
  }
  for (auto& node : woken)
    node->done->post({});
}

bool NotifyState::try_take_permit() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

std::size_t NotifyState::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void NotifyState::cancel(Node& node) {
  {
    std::lock_guard lock(mutex_);
    // A node no longer in the list was already taken by a notification, which posts its
    // completion; cancelling then must do nothing.
    if (!waiters_.remove(node)) return;
  }
  node.done->post(boost::asio::error::operation_aborted);
}

bool NotifyState::park_or_take_permit(const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex_);
  // Testing the permit and queueing share one lock, so a notify_one cannot slip in between and be
  // missed.
  if (std::exchange(permit_, false)) return false;
  waiters_.push_back(node);
  return true;
}

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  state_->notify_one();
}
void Notify::notify_waiters() {
  state_->notify_waiters();
}
bool Notify::try_notified() {
  return state_->try_take_permit();
}
std::size_t Notify::waiting() const {
  return state_->waiting();
}

boost::asio::awaitable<void> Notify::notified() {
  co_await async_notified(boost::asio::use_awaitable);
}

}  // namespace tarnix::base
