/*
 * Handles the end of a spawned task: aborting it, waking its joiners and naming its failure.
 * TaskCore keeps the finished flag, the abort flag and the parked joiners under one mutex. A
 * joiner either parks before finish and is woken by it, or is turned away by park_unless_finished
 * because the outcome is already there.
 */
#include "base/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <list>

namespace tarnix::base {

std::string JoinError::text() const {
  if (kind_ == Kind::cancelled) return "task was cancelled";
  return "task panicked: " + what_;
}

namespace detail {

void TaskCore::abort() {
  {
    std::lock_guard lock(mutex_);
    // Only the first abort of an unfinished task posts a signal; repeated calls return here.
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  // A cancellation signal is not thread-safe: emit it where the body runs.
  boost::asio::post(strand_, [self = shared_from_this()] {
    {
      // The body finishes on this strand too, so this check cannot go stale
      // before the emit below.
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
    }
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(mutex_);
  return abort_requested_;
}

// The caller passes in the lock on mutex_ already held. Setting finished_ and taking the joiners
// in one critical section means no joiner can park after the list was emptied; the completions are
// posted once the lock is released.
void TaskCore::finish(std::unique_lock<std::mutex> lock) {
  finished_ = true;
  auto joiners = joiners_.take_all();
  lock.unlock();
  for (auto& node : joiners)
    node->done->post({});
}

bool TaskCore::park_unless_finished(const std::shared_ptr<JoinNode>& node) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  joiners_.push_back(node);
  return true;
}

void TaskCore::cancel(JoinNode& node) {
  {
    std::lock_guard lock(mutex_);
    // If finish has already taken the node, its success completion stands and nothing is posted
    // here.
    if (!joiners_.remove(node)) return;
  }
  node.done->post(boost::asio::error::operation_aborted);
}

JoinError failure_of(std::exception_ptr error, bool abort_requested) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // operation_aborted counts as a cancellation only if an abort was requested. The same code
    // from, say, a socket the body closed itself is reported as a panic.
    if (abort_requested && e.code() == boost::asio::error::operation_aborted)
      return JoinError::cancelled();
    return JoinError::panicked(e.what());
  } catch (const std::exception& e) {
    return JoinError::panicked(e.what());
  } catch (...) {
    return JoinError::panicked("unknown exception");
  }
}

}  // namespace detail
}  // namespace tarnix::base
