/*
 * Grants exclusive and shared locks to coroutines, in arrival order, without blocking a thread for
 * the length of a wait. A request either takes the lock at once or leaves a node in a queue;
 * whoever releases the lock updates the state on behalf of the nodes it pops and posts each a
 * ready-made guard. The std::mutex in each state covers only those short bookkeeping steps, and
 * completions are posted after it is released. Guards hold a shared reference to the state, and a
 * guard's unlock leads back into it, which drives the queue onward.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/error.hpp>
#include <utility>

namespace tarnix::base {
namespace detail {

// --- MutexState -------------------------------------------------------------

std::optional<MutexState::Guard> MutexState::try_lock() {
  std::lock_guard lock(mutex_);
  // Looking at locked_ alone cannot overtake a waiter: nodes are queued only while it is true, and
  // unlock() clears it only once the queue is empty.
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(shared_from_this());
}

// The test and the queueing share one critical section; otherwise an unlock() between them would
// find no waiter, and the node would sleep on a free lock. A returned guard means the node was not
// queued, so unlock() will not complete it.
std::optional<MutexState::Guard> MutexState::lock_or_park(const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return Guard(shared_from_this());
  }
  waiters_.push_back(node);
  return std::nullopt;
}

void MutexState::unlock() {
  std::shared_ptr<Node> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop_front();
    // With B and C waiting, B is popped and locked_ stays true for it; only a release that finds
    // nobody clears the flag.
    if (!next) locked_ = false;
  }
  // Ownership moves straight to the next waiter, so nobody can overtake it
  // between this release and its wake-up.
  if (next) next->done->post({}, Guard(shared_from_this()));
}

bool MutexState::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t MutexState::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MutexState::cancel(Node& node) {
  {
    std::lock_guard lock(mutex_);
    // Not in the queue means unlock() has already popped the node and completes it with a guard,
    // so completing it here too would be a second completion.
    if (!waiters_.remove(node)) return;
  }
  node.done->post(boost::asio::error::operation_aborted, Guard());
}

// --- RwLockState ------------------------------------------------------------

std::optional<RwLockState::ReadGuard> RwLockState::try_read() {
  std::lock_guard lock(mutex_);
  // A non-empty queue refuses even when only readers hold the lock, which keeps a waiting writer's
  // turn.
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(shared_from_this());
}

std::optional<RwLockState::WriteGuard> RwLockState::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(shared_from_this());
}

std::optional<RwLockState::ReadGuard> RwLockState::read_or_park(const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex_);
  // Anyone queued is ahead of us: a queued writer must not be starved by a
  // stream of new readers.
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    return ReadGuard(shared_from_this());
  }
  waiters_.push_back(node);
  return std::nullopt;
}

std::optional<RwLockState::WriteGuard> RwLockState::write_or_park(
    const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex_);
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    return WriteGuard(shared_from_this());
  }
  waiters_.push_back(node);
  return std::nullopt;
}

// Call with mutex_ held. Takes nodes from the head for as long as they can hold the lock together,
// counting each as a holder before it wakes. With a free lock and the queue R R W R, it admits two
// readers and stops at W; once both have left, W is admitted alone, and the last R waits for it.
std::list<std::shared_ptr<RwLockState::Node>> RwLockState::admit_locked() {
  std::list<std::shared_ptr<Node>> admitted;
  while (!waiters_.empty() && !writer_) {
    // A node with write_done set is a writer; otherwise it is a reader and has read_done.
    if (waiters_.front().write_done) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    admitted.push_back(waiters_.pop_front());
  }
  return admitted;
}

// Call without mutex_: a guard's unlock takes it again, and std::mutex is not recursive.
void RwLockState::complete_admitted(std::list<std::shared_ptr<Node>>& admitted) {
  for (auto& node : admitted) {
    if (node->write_done)
      node->write_done->post({}, WriteGuard(shared_from_this()));
    else
      node->read_done->post({}, ReadGuard(shared_from_this()));
  }
}

void RwLockState::unlock_read() {
  std::list<std::shared_ptr<Node>> admitted;
  {
    std::lock_guard lock(mutex_);
    // While other readers remain, a writer at the head stays queued; the last reader to leave lets
    // it in.
    --readers_;
    admitted = admit_locked();
  }
  complete_admitted(admitted);
}

void RwLockState::unlock_write() {
  std::list<std::shared_ptr<Node>> admitted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    admitted = admit_locked();
  }
  complete_admitted(admitted);
}

std::size_t RwLockState::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void RwLockState::cancel(Node& node) {
  std::list<std::shared_ptr<Node>> admitted;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(node)) return;
    // A writer leaving the head of the queue may let the readers behind it in.
    admitted = admit_locked();
  }
  // The cancelled node was never counted as a holder, so its guard is empty and releases nothing.
  if (node.write_done)
    node.write_done->post(boost::asio::error::operation_aborted, WriteGuard());
  else
    node.read_done->post(boost::asio::error::operation_aborted, ReadGuard());
  complete_admitted(admitted);
}

}  // namespace detail

// --- AsyncMutex -------------------------------------------------------------

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep. Otherwise the lock
  // held so far is released before the other one is taken over.
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying state_ first makes a second unlock() a no-op, while the temporary keeps the state
  // alive until the call returns.
  if (state_) std::exchange(state_, nullptr)->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

// The coroutine starts only when awaited, so calling this without co_await neither takes the lock
// nor joins the queue.
boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_return co_await async_lock(boost::asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  return state_->try_lock();
}
bool AsyncMutex::is_locked() const {
  return state_->is_locked();
}
// A snapshot: the number may be out of date as soon as it is returned.
std::size_t AsyncMutex::waiting() const {
  return state_->waiting();
}

// --- AsyncRwLock ------------------------------------------------------------

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (state_) std::exchange(state_, nullptr)->unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (state_) std::exchange(state_, nullptr)->unlock_write();
}

// Held by shared_ptr because the state hands out shared_from_this() in its guards, which may
// outlive this object.
AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_return co_await async_read(boost::asio::use_awaitable);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_return co_await async_write(boost::asio::use_awaitable);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  return state_->try_read();
}
std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  return state_->try_write();
}
std::size_t AsyncRwLock::waiting() const {
  return state_->waiting();
}

}  // namespace tarnix::base
