// Locks for coroutines: waiting suspends the coroutine, never a thread.
//
//   auto guard = co_await mutex.lock();      // released when guard goes
//   auto r = co_await rwlock.read();         // shared
//   auto w = co_await rwlock.write();        // exclusive
//
// Both are fair: the lock is handed straight to the longest waiter on release,
// and try_* never overtakes a waiter. In AsyncRwLock a waiting writer holds
// back the readers that arrive after it.
//
// A waiter cancelled while waiting is removed (and, for the rw-lock, the
// waiters behind it are reconsidered). If the lock was granted to it in the
// same instant, the guard travels in its completion and is released with it
// if unused, so a lost race never leaves the lock held.
//
// Thread-safe. Guards are movable and may be released on any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/detail/wait_queue.hpp"

namespace tarnix::base {

namespace detail {
class MutexState;
class RwLockState;
}  // namespace detail

class AsyncMutex {
 public:
  // Owns the lock while it holds a state; empty after release or move.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; no-op on an empty guard.
    void unlock();

   private:
    friend class detail::MutexState;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Signature: void(boost::system::error_code, Guard); operation_aborted (and
  // an empty guard) when cancelled while waiting.
  template <class Token>
  auto async_lock(Token&& token);

  // Cancellation throws operation_aborted.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class detail::RwLockState;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class detail::RwLockState;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Signatures: void(boost::system::error_code, ReadGuard) and
  // void(boost::system::error_code, WriteGuard).
  template <class Token>
  auto async_read(Token&& token);
  template <class Token>
  auto async_write(Token&& token);

  // Cancellation throws operation_aborted.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

namespace detail {

class MutexState : public std::enable_shared_from_this<MutexState> {
 public:
  using Guard = AsyncMutex::Guard;
  struct Node : WaitNode<Node> {
    std::unique_ptr<Completion<Guard>> done;
  };

  std::optional<Guard> try_lock();
  void unlock();
  bool is_locked() const;
  std::size_t waiting() const;
  void cancel(Node& node);

  template <class Handler>
  void start_lock(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->done = make_completion<Guard>(std::forward<Handler>(handler));
    if (auto guard = lock_or_park(node)) {
      node->done->post({}, std::move(*guard));
    } else {
      arm_cancellation(slot, shared_from_this(), std::move(node));
    }
  }

 private:
  // Takes the lock when it is free, else queues the node.
  std::optional<Guard> lock_or_park(const std::shared_ptr<Node>& node);

  // Waiters exist only while a guard exists, and every guard holds this
  // state, so the state never dies with waiters queued.
  mutable std::mutex mutex_;
  bool locked_ = false;  // stays set while ownership passes to a waiter
  WaitQueue<Node> waiters_;
};

class RwLockState : public std::enable_shared_from_this<RwLockState> {
 public:
  using ReadGuard = AsyncRwLock::ReadGuard;
  using WriteGuard = AsyncRwLock::WriteGuard;
  struct Node : WaitNode<Node> {
    std::unique_ptr<Completion<ReadGuard>> read_done;    // set for a reader
    std::unique_ptr<Completion<WriteGuard>> write_done;  // set for a writer
  };

  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  void unlock_read();
  void unlock_write();
  std::size_t waiting() const;
  void cancel(Node& node);

  template <class Handler>
  void start_read(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->read_done = make_completion<ReadGuard>(std::forward<Handler>(handler));
    if (auto guard = read_or_park(node)) {
      node->read_done->post({}, std::move(*guard));
    } else {
      arm_cancellation(slot, shared_from_this(), std::move(node));
    }
  }

  template <class Handler>
  void start_write(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->write_done = make_completion<WriteGuard>(std::forward<Handler>(handler));
    if (auto guard = write_or_park(node)) {
      node->write_done->post({}, std::move(*guard));
    } else {
      arm_cancellation(slot, shared_from_this(), std::move(node));
    }
  }

 private:
  std::optional<ReadGuard> read_or_park(const std::shared_ptr<Node>& node);
  std::optional<WriteGuard> write_or_park(const std::shared_ptr<Node>& node);
  // Grants the lock to waiters at the head of the queue for as long as they
  // fit; returns them to be completed after unlock.
  std::list<std::shared_ptr<Node>> admit_locked();
  void complete_admitted(std::list<std::shared_ptr<Node>>& admitted);

  // As for MutexState, waiters are queued only while some guard exists.
  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue<Node> waiters_;
};

}  // namespace detail

template <class Token>
auto AsyncMutex::async_lock(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
      [](auto handler, std::shared_ptr<detail::MutexState> state) {
        state->start_lock(std::move(handler));
      },
      token, state_);
}

template <class Token>
auto AsyncRwLock::async_read(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, ReadGuard)>(
      [](auto handler, std::shared_ptr<detail::RwLockState> state) {
        state->start_read(std::move(handler));
      },
      token, state_);
}

template <class Token>
auto AsyncRwLock::async_write(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, WriteGuard)>(
      [](auto handler, std::shared_ptr<detail::RwLockState> state) {
        state->start_write(std::move(handler));
      },
      token, state_);
}

}  // namespace tarnix::base
