// Tasks that end with their owner: the connection tasks of a core run must
// not outlive it, or a stopped core would go on carrying traffic.
//
//   TaskGroup     the owner; destroying it aborts every member still running,
//                 and members spawned through a reference afterwards are
//                 aborted at once
//   TaskGroupRef  what spawning code holds (copyable); an empty reference
//                 spawns detached tasks
//
// A member leaves the group when it ends, so the group holds only tasks that
// run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/task.hpp"

namespace tarnix::base {

namespace detail {

class TaskGroupState {
 public:
  std::uint64_t next_id() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Takes the handle of member `id` (aborting it when the group is closed).
  void add(std::uint64_t id, Task<void> task);
  // Member `id` ended: its handle is let go without aborting anything.
  void remove(std::uint64_t id);
  void close();
  // close(), handing the members over instead of dropping them.
  std::vector<Task<void>> close_and_take();
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, Task<void>> tasks_;
  // Members that ended before their handle was added.
  std::unordered_set<std::uint64_t> ended_early_;
  std::atomic<std::uint64_t> next_{0};
};

boost::asio::awaitable<void> run_group_member(std::weak_ptr<TaskGroupState> group, std::uint64_t id,
                                              boost::asio::awaitable<void> body);

}  // namespace detail

class TaskGroupRef {
 public:
  TaskGroupRef() = default;

  // Starts `make_body()` (an awaitable<void>) as base::spawn does, as a
  // member of the group.
  template <boost::asio::execution::executor Executor, class F>
  void spawn(const Executor& ex, F make_body) const {
    if (!state_) {
      base::spawn(ex, std::move(make_body)).detach();
      return;
    }
    const std::uint64_t id = state_->next_id();
    std::weak_ptr<detail::TaskGroupState> group = state_;
    auto task = base::spawn(ex, [group, id, make_body = std::move(make_body)]() mutable {
      return detail::run_group_member(group, id, make_body());
    });
    state_->add(id, std::move(task));
  }

 private:
  friend class TaskGroup;
  explicit TaskGroupRef(std::shared_ptr<detail::TaskGroupState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskGroupState> state_;
};

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<detail::TaskGroupState>()) {}
  ~TaskGroup() { state_->close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  TaskGroupRef ref() const { return TaskGroupRef(state_); }
  // Members still running.
  std::size_t running() const { return state_->running(); }
  // Closes the group early (members spawned later are aborted at once) and
  // hands over the members still running, for the caller to abort and wait
  // for (abort_and_join).
  std::vector<Task<void>> close() { return state_->close_and_take(); }

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace tarnix::base
