#include "base/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "async_test_support.hpp"
#include "base/notify.hpp"

namespace tarnix::base {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::run_async;

// Members run on strands of their own: waits (bounded) until `done()` holds.
template <class Done>
awaitable<bool> eventually(Done& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    if (done()) co_return true;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// Waits for an hour, or until `release` is notified; counts itself gone.
awaitable<void> member(std::shared_ptr<Notify> release, std::shared_ptr<std::atomic<int>> gone) {
  struct Count {
    std::shared_ptr<std::atomic<int>> gone;
    ~Count() { ++*gone; }
  } count{std::move(gone)};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  if (release) {
    co_await release->notified();
    co_return;
  }
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, MembersThatEndLeaveAndTheRestEndWithTheGroup) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gone = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<Notify>();
    std::optional<TaskGroup> group(std::in_place);
    const TaskGroupRef ref = group->ref();
    ref.spawn(ex, [release, gone] { return member(release, gone); });
    for (int i = 0; i < 3; ++i)
      ref.spawn(ex, [gone] { return member(nullptr, gone); });
    // Each member counts as running from its spawn on.
    EXPECT_EQ(group->running(), 4u);

    auto& g = *group;
    release->notify_one();
    auto one_left = [&] { return gone->load() == 1 && g.running() == 3; };
    EXPECT_TRUE(co_await eventually(one_left));

    group.reset();  // the owner is gone: so are its members
    auto all_gone = [&] { return gone->load() == 4; };
    EXPECT_TRUE(co_await eventually(all_gone));

    // A member spawned through a reference that outlived the group is
    // aborted at once; an empty reference spawns a detached task.
    ref.spawn(ex, [gone] { return member(nullptr, gone); });
    auto aborted_at_once = [&] { return gone->load() == 5; };
    EXPECT_TRUE(co_await eventually(aborted_at_once));
    const TaskGroupRef none;
    auto second = std::make_shared<Notify>();
    none.spawn(ex, [second, gone] { return member(second, gone); });
    second->notify_one();  // a permit: the detached task ends once it waits
    auto detached_ended = [&] { return gone->load() == 6; };
    EXPECT_TRUE(co_await eventually(detached_ended));
  });
}

}  // namespace
}  // namespace tarnix::base
