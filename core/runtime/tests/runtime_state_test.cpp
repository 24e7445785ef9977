// Each test runs in a process of its own (CTest), so the process-wide state
// starts fresh every time.
#include "core/runtime/runtime_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "runtime_test_support.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::run;

TEST(RuntimeState, StopWithoutCoreStillSendsTerminalEachTime) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(install_output(sink));
  EXPECT_EQ(sink->next(), "registered");
  ASSERT_TRUE(stop_core());
  ASSERT_TRUE(stop_core());
  EXPECT_EQ(sink->next(), "Terminal|");
  EXPECT_EQ(sink->next(), "Terminal|");
}

TEST(RuntimeState, StopTellsTheRunningCoreAndEmptiesTheSlot) {
  auto [handle, control] = base::make_channel<std::uint8_t>(1);
  *core_slot().write() = std::move(handle);
  ASSERT_TRUE(stop_core());  // before any sink: only the slot is emptied
  EXPECT_FALSE(core_slot().read()->has_value());
  EXPECT_EQ(run(control.receive()), std::optional<std::uint8_t>(0));
  // The last sending end is gone: the core's watcher sees the channel closed.
  EXPECT_EQ(run(control.receive()), std::nullopt);
}

TEST(RuntimeState, StopOfCoreThatEndedByItself) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(install_output(sink));
  EXPECT_EQ(sink->next(), "registered");
  {
    auto [handle, control] = base::make_channel<std::uint8_t>(1);
    *core_slot().write() = std::move(handle);
  }  // the core's receiving end is gone
  ASSERT_TRUE(stop_core());
  EXPECT_EQ(sink->next(), "Terminal|");
  EXPECT_FALSE(core_slot().read()->has_value());
}

// A core as Start leaves it in the slot: the stop channel, and the end of its
// run, which closes only when its last task has released its sockets.
struct FakeCore {
  base::Receiver<std::uint8_t> control;
  std::optional<CoreEndSender> run_end;
};

FakeCore put_core_in_slot() {
  auto [handle, control] = base::make_channel<std::uint8_t>(1);
  auto [run_end, ended] = base::make_channel<std::uint8_t>(1);
  *core_slot().write() = CoreHandle(std::move(handle), make_core_liveness(), std::move(ended));
  return FakeCore{std::move(control), std::move(run_end)};
}

TEST(RuntimeState, StopBeforeStartWaitsUntilTheCoreHasEnded) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(install_output(sink));
  EXPECT_EQ(sink->next(), "registered");

  // An empty slot: nothing to stop, and no Terminal either.
  run(stop_core_if_running());
  EXPECT_EQ(sink->poll(), std::nullopt);

  // The core takes a while to close its sockets after the stop message.
  std::atomic<bool> closed{false};
  auto core = base::spawn(RuntimeState::get().runtime().executor(),
                          [](FakeCore core, std::atomic<bool>& closed) -> asio::awaitable<void> {
                            (void)co_await core.control.receive();
                            asio::steady_timer linger(co_await asio::this_coro::executor, 100ms);
                            co_await linger.async_wait(asio::use_awaitable);
                            closed = true;
                          }(put_core_in_slot(), closed));
  run(stop_core_if_running());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(core_slot().read()->has_value());
  EXPECT_EQ(sink->next(), "Terminal|");
  EXPECT_TRUE(run(core.join()).has_value());
}

TEST(RuntimeState, StopBeforeStartGivesUpOnACoreThatDoesNotEnd) {
  auto clock = std::make_shared<base::ManualClock>();
  RuntimeState::get().runtime().set_clock(clock);
  FakeCore stuck = put_core_in_slot();  // its run never ends while the test holds it
  auto stop = spawn_on_runtime(stop_core_if_running(3s));
  run(clock->wait_for_sleepers(1));
  clock->advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop.is_finished());
  clock->advance(1ms);
  EXPECT_TRUE(run(stop.join()).has_value());
  EXPECT_EQ(run(stuck.control.receive()), std::optional<std::uint8_t>(0));  // it was told
}

TEST(RuntimeState, BrokenLocksChangeNothing) {
  auto [handle, control] = base::make_channel<std::uint8_t>(1);
  *core_slot().write() = std::move(handle);
  RuntimeState::get().slots().mark_broken();
  auto r = stop_core();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "setup env failed:setup lock err");
  EXPECT_TRUE(core_slot().read()->has_value());  // the handle stays
  EXPECT_EQ(install_output(std::make_shared<RecordingSink>()).error().debug(),
            "SetUpErr(\"runtime lock err\")");

  core_slot().mark_broken();
  EXPECT_EQ(stop_core().error().display(), "setup env failed:lock err");
}

TEST(RuntimeState, StartedFollowsAfterOneSecondOfRuntimeTimeOnlyWhileTheCoreRuns) {
  auto clock = std::make_shared<base::ManualClock>();
  RuntimeState::get().runtime().set_clock(clock);
  auto sink = std::make_shared<RecordingSink>();
  const CoreLiveness ended = make_core_liveness();
  spawn_on_runtime(emit_after_while_running(sink, event::Started{}, 1s, make_core_liveness()))
      .detach();
  spawn_on_runtime(emit_after_while_running(sink, event::Started{}, 1s, ended)).detach();
  run(clock->wait_for_sleepers(2));
  ended->store(false);
  clock->advance(999ms);
  EXPECT_EQ(clock->sleepers(), 2u);  // still waiting
  clock->advance(1ms);
  EXPECT_EQ(sink->next(), "Started|");
  run(clock->wait_for_sleepers(0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->poll(), std::nullopt);  // none for the core that ended
}

TEST(PipeOutputSink, DeliversInOrderWithBackPressureAndDropsWithoutClient) {
  auto slot = std::make_shared<EventSlot>();
  PipeOutputSink sink(slot);
  run(sink.emit_event(event::Started{}));  // no client: dropped at once

  auto [tx, rx] = base::make_channel<ffi::AppMsg>(32);
  slot->sender = std::move(tx);
  // 33 events against a queue of 32: the last emitter waits until one is
  // taken, and nothing is lost.
  auto emitter = base::spawn(RuntimeState::get().runtime().executor(),
                             [](PipeOutputSink& s) -> asio::awaitable<void> {
                               for (int i = 0; i < 33; ++i) {
                                 CoreEvent flow = event::Flow{i, 0, 0};
                                 co_await s.emit_event(std::move(flow));
                               }
                             }(sink));
  for (int i = 0; i < 33; ++i) {
    auto msg = run(rx.receive());
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<ffi::Event>(*msg).line, event_line(event::Flow{i, 0, 0}));
  }
  EXPECT_TRUE(run(emitter.join()).has_value());
}

}  // namespace
}  // namespace tarnix::core
