/*
 * Provides sleeping against a real timer or a clock moved by hand, and a periodic tick built on
 * either. Sleepers of the manual clock sit in a map ordered by deadline; advance() moves the time
 * and wakes those that are due. Watchers wait until enough sleepers are parked, so a caller can
 * tell when moving the time will have an effect. The manual clock changes its shared state under a
 * mutex and posts completions after releasing it.
 */
#include "base/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <vector>

namespace tarnix::base {

boost::asio::awaitable<void> Clock::sleep_until(time_point deadline) {
  const bool reached = co_await wait_until(deadline);
  // An early wake becomes an exception here, so code after sleep_until() runs only if the deadline
  // was reached.
  if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> Clock::sleep_for(duration d) {
  co_await sleep_until(now() + d);
}

boost::asio::awaitable<bool> SteadyClock::wait_until(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // as_tuple delivers the error as a value, so a cancelled timer gives false instead of throwing.
  co_return !ec;
}

namespace detail {

ManualClockState::~ManualClockState() {
  // Time can no longer move for sleepers of a clock that is gone.
  for (auto& [deadline, sleeper] : sleepers_)
    sleeper->done->post(boost::asio::error::operation_aborted);
  for (auto& watcher : watchers_.take_all())
    watcher->done->post(boost::asio::error::operation_aborted);
}

Clock::time_point ManualClockState::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClockState::advance(Clock::duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    // upper_bound takes in deadlines equal to now_: at time 5, sleepers for 3 and 5 wake and one
    // for 6 stays.
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) {
      // Cleared before the erase, so a later cancel() returns early and neither uses the dead
      // position nor posts a second completion.
      it->second->queued = false;
      due.push_back(std::move(it->second));
    }
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (auto& sleeper : due)
    sleeper->done->post({});
}

std::size_t ManualClockState::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

void ManualClockState::cancel(Sleeper& sleeper) {
  {
    std::lock_guard lock(mutex_);
    // advance() may have taken this sleeper already; whichever gets the lock first completes it.
    if (!sleeper.queued) return;
    sleepers_.erase(sleeper.position);
    sleeper.queued = false;
  }
  sleeper.done->post(boost::asio::error::operation_aborted);
}

void ManualClockState::cancel(Watcher& watcher) {
  {
    std::lock_guard lock(mutex_);
    // A watcher not in the list is left alone, so one that park() has completed is not completed
    // twice.
    if (!watchers_.remove(watcher)) return;
  }
  watcher.done->post(boost::asio::error::operation_aborted);
}

bool ManualClockState::park(Clock::time_point deadline, const std::shared_ptr<Sleeper>& sleeper) {
  std::list<std::shared_ptr<Watcher>> satisfied;
  {
    std::lock_guard lock(mutex_);
    // False means the deadline is already reached: nothing is queued or posted here, and
    // completion is left to the caller.
    if (deadline <= now_) return false;
    sleeper->position = sleepers_.emplace(deadline, sleeper);
    sleeper->queued = true;
    // The list is emptied and rebuilt: watchers whose count is now met move to satisfied, the rest
    // go back.
    auto all = watchers_.take_all();
    for (auto& watcher : all) {
      if (watcher->count <= sleepers_.size())
        satisfied.push_back(std::move(watcher));
      else
        watchers_.push_back(std::move(watcher));
    }
  }
  for (auto& watcher : satisfied)
    watcher->done->post({});
  return true;
}

bool ManualClockState::watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that park() also takes, so no sleeper can arrive unnoticed between the
  // check and the registration.
  if (watcher->count <= sleepers_.size()) return false;
  watchers_.push_back(watcher);
  return true;
}

}  // namespace detail

ManualClock::ManualClock(time_point start)
    : state_(std::make_shared<detail::ManualClockState>(start)) {}

Clock::time_point ManualClock::now() const {
  return state_->now();
}

boost::asio::awaitable<bool> ManualClock::wait_until(time_point deadline) {
  auto [ec] =
      co_await async_sleep_until(deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

void ManualClock::advance(duration d) {
  state_->advance(d);
}

std::size_t ManualClock::sleepers() const {
  return state_->sleepers();
}

boost::asio::awaitable<void> ManualClock::wait_for_sleepers(std::size_t count) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::ManualClockState> state, std::size_t n) {
        state->start_watch(n, std::move(handler));
      },
      boost::asio::use_awaitable, state_, count);
}

Ticker::Ticker(Clock& clock, Clock::duration interval)
    : clock_(clock), interval_(interval), next_(clock.now() + interval) {}

boost::asio::awaitable<void> Ticker::tick() {
  Clock::time_point deadline;
  {
    // The lock ends with this block, so it is not held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    deadline = next_;
  }
  co_await clock_.sleep_until(deadline);
  // With an interval of 10 and a deadline of 100, waking at 104 makes the next deadline 110, and
  // waking at 125 makes it 135.
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // A tick a whole interval late or more restarts the cadence from now
  // instead of firing the missed ticks back to back.
  next_ = now - deadline >= interval_ ? now + interval_ : deadline + interval_;
}

}  // namespace tarnix::base
