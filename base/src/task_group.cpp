#include "base/task_group.hpp"

#include <utility>

namespace tarnix::base::detail {

void TaskGroupState::add(std::uint64_t id, Task<void> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // the handle goes out of scope and aborts the task
  if (ended_early_.erase(id) != 0) {
    task.detach();
    return;
  }
  tasks_.emplace(id, std::move(task));
}

void TaskGroupState::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    ended_early_.insert(id);
    return;
  }
  it->second.detach();
  tasks_.erase(it);
}

void TaskGroupState::close() {
  // Dropping the handles aborts the tasks, outside the lock: a member that
  // ends meanwhile finds the group closed.
  (void)close_and_take();
}

std::vector<Task<void>> TaskGroupState::close_and_take() {
  std::unordered_map<std::uint64_t, Task<void>> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    running.swap(tasks_);
    ended_early_.clear();
  }
  std::vector<Task<void>> members;
  members.reserve(running.size());
  for (auto& [id, task] : running)
    members.push_back(std::move(task));
  return members;
}

std::size_t TaskGroupState::running() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

boost::asio::awaitable<void> run_group_member(std::weak_ptr<TaskGroupState> group, std::uint64_t id,
                                              boost::asio::awaitable<void> body) {
  // Leaves the group however the body ends, cancellation included.
  struct Leave {
    std::weak_ptr<TaskGroupState> group;
    std::uint64_t id;
    ~Leave() {
      if (auto state = group.lock()) state->remove(id);
    }
  } leave{std::move(group), id};
  co_await std::move(body);
}

}  // namespace tarnix::base::detail
