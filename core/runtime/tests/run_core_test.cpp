// The running core with real inbounds on loopback and a scripted flow
// handler: the traffic tick on a manual clock, the ways the core ends, and
// what it sends to the sink on each. Each test runs in a process of its own.
#include "core/runtime/run_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "app_test_support.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "core/app/app_context.hpp"
#include "runtime_test_support.hpp"
#include "test_support/loopback.hpp"
#include "test_support/ports.hpp"
#include "test_support/temp_dir.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::RecordingSink;
using testing::run;

// Answers as the test sets it; a report can be made to hang until aborted.
class ScriptedFlow final : public FlowHandler {
 public:
  // What the tick sees as the allowance left; 0 makes it end the core.
  std::atomic<std::int64_t> remaining{1000};
  ReportResult<std::string> flow_answer = "ok";
  ReportResult<std::string> trace_answer = "fine";
  bool hang_report = false;
  std::atomic<int> reports{0};
  std::vector<std::string> traces;  // written by the tick, read after it stopped

  std::int64_t remaining_flow() const override { return remaining; }
  CoreEvent deduct_local_flow(std::int64_t used) const override {
    // Echoes the use it was given, so the Sync line shows which byte count the tick passed in.
    return event::Sync{.id = 7, .flow = used, .pflow = 0};
  }
  asio::awaitable<ReportResult<std::string>> report_flow(std::int64_t, std::int64_t) override {
    // Counted before the possible hang, so a test can wait until a report has begun.
    ++reports;
    // Nothing notifies `never_`, so only aborting the coroutine ends this wait.
    if (hang_report) co_await never_.notified();
    co_return flow_answer;
  }
  asio::awaitable<ReportResult<std::string>> report_trace(std::int32_t kind,
                                                          std::string data) override {
    // Kept as the kind, a space and the text, for example "1 network,e:refused".
    traces.push_back(std::to_string(kind) + " " + data);
    co_return trace_answer;
  }

 private:
  base::Notify never_;
};

using CoreResult = std::expected<std::expected<void, CoreError>, base::JoinError>;

// Runs `run_core` on the process-wide runtime while the test thread reads the sink and moves the
// clock. A test sets up `flow_` and the traffic counters, calls `start()`, and ends by joining the
// task through `wait_end()`.
class RunningCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any core starts, so that the tick sleeps on the manual clock and not in real
    // time.
    RuntimeState::get().runtime().set_clock(clock_);
    app::testing::write_rules(root_, "default.conf", "DOMAIN,a.test,DIRECT\n");
    auto app = app::build_app_context({}, root_.path(), app::testing::test_config());
    ASSERT_TRUE(app) << app.error();
    context_ = std::make_shared<CoreContext>(CoreContext{std::move(*app)});
  }

  // Starts a core with one SOCKS inbound on `port` (a free one by default).
  void start(std::uint16_t port = 0) {
    port_ = port ? port : test::free_loopback_port();
    // The test keeps the sending end to stop the core, and the core owns the receiving end.
    auto [handle, control] = base::make_channel<std::uint8_t>(1);
    handle_.emplace(std::move(handle));
    CoreRun core{
        .inbounds = {inbound::InboundSpec{
            .tag = "socks", .listen = "127.0.0.1", .path = {}, .port = port_, .mode = 1}},
        .stop_receiver = std::move(control),
        .context = context_,
        .outbound = std::make_shared<FocusOutboundCell>(),
        .output = sink_,
        .flow = flow_,
        .outbound_id = 42,
        .running = running_,
    };
    task_ = base::spawn(RuntimeState::get().runtime().executor(), run_core(std::move(core)));
  }

  // The outer layer tells whether the task could be joined, the inner one how the core itself
  // ended. Tests unwrap the outer with `value()`, which throws if the join failed.
  CoreResult wait_end() { return run(task_.join()); }

  // The tick has done its work and sleeps until the next one.
  void wait_tick_idle() { run(clock_->wait_for_sleepers(1)); }

  test::TempDir root_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<CoreContext> context_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedFlow> flow_ = std::make_shared<ScriptedFlow>();
  CoreLiveness running_ = make_core_liveness();
  std::optional<base::Sender<std::uint8_t>> handle_;
  base::Task<std::expected<void, CoreError>> task_;
  std::uint16_t port_ = 0;
};

TEST_F(RunningCore, TicksAtOnceAndEveryTenSecondsUntilStopped) {
  context_->app->traffic->rx = 300;
  context_->app->traffic->tx = 200;
  start();
  EXPECT_EQ(sink_->next(), "Flow id:42,rx:300,tx:200|");
  EXPECT_EQ(sink_->next(), "Sync id:7,flow:500,pflow:0|");
  wait_tick_idle();
  EXPECT_EQ(flow_->reports, 1);

  // The counters hold totals, not the change since the last tick: the second tick shows 1300, and
  // its Sync counts 1300 + 200 = 1500.
  context_->app->traffic->rx = 1300;
  clock_->advance(kTrafficTickInterval);
  EXPECT_EQ(sink_->next(), "Flow id:42,rx:1300,tx:200|");
  EXPECT_EQ(sink_->next(), "Sync id:7,flow:1500,pflow:0|");
  wait_tick_idle();
  EXPECT_EQ(flow_->reports, 2);

  EXPECT_TRUE(run(handle_->send(0)));
  EXPECT_TRUE(wait_end().value().has_value());
  EXPECT_FALSE(running_->load());
  EXPECT_TRUE(test::wait_listener_gone(port_));
  EXPECT_EQ(sink_->poll(), std::nullopt);  // a stopped core sends nothing itself
  EXPECT_TRUE(flow_->traces.empty());
}

TEST_F(RunningCore, UsedUpAllowanceEndsTheCoreAtTheFirstTick) {
  // With nothing left, the tick sends Sync and Terminal but neither a Flow event nor a report.
  flow_->remaining = 0;
  start();
  EXPECT_EQ(sink_->next(), "Sync id:7,flow:0,pflow:0|");
  EXPECT_EQ(sink_->next(), "Terminal|");
  EXPECT_TRUE(wait_end().value().has_value());
  EXPECT_FALSE(running_->load());
  EXPECT_EQ(flow_->reports, 0);
  // The stop watcher is gone with the core: a later Stop sends nothing.
  EXPECT_FALSE(run(handle_->send(0)));
  EXPECT_TRUE(test::wait_listener_gone(port_));
}

TEST_F(RunningCore, OnlyATraceAnsweredTerminalEndsTheCore) {
  // A failed flow report is what makes the tick send a trace, with the error's text as its data.
  // After an "ok" no trace is sent.
  flow_->flow_answer = std::unexpected(ReportError{ReportFailure::Network, "refused"});
  // The comparison is exact: other case, a trailing space or a missing letter leaves the core
  // running, and so does a trace that fails.
  const std::pair<ReportResult<std::string>, bool> answers[] = {
      {"Terminal", true},
      {"terminal", false},
      {"Terminal ", false},
      {"Termina", false},
      {std::unexpected(ReportError{ReportFailure::Decrypt, ""}), false},
  };
  for (const auto& [answer, ends] : answers) {
    SCOPED_TRACE(answer.value_or("(failed trace)"));
    flow_->trace_answer = answer;
    flow_->traces.clear();
    // The previous round's run left its flag false, so each run gets a new one.
    running_ = make_core_liveness();
    start();
    EXPECT_EQ(sink_->next(), "Flow id:42,rx:0,tx:0|");
    EXPECT_EQ(sink_->next(), "Sync id:7,flow:0,pflow:0|");
    if (ends) {
      EXPECT_EQ(sink_->next(), "Terminal|");
    } else {
      // The core is still alive once the tick sleeps again, so this round has to stop it by hand
      // before the next can start.
      wait_tick_idle();
      EXPECT_FALSE(task_.is_finished());
      EXPECT_TRUE(run(handle_->send(0)));
    }
    EXPECT_TRUE(wait_end().value().has_value());
    EXPECT_EQ(flow_->traces, std::vector<std::string>{"1 network,e:refused"});
    EXPECT_TRUE(test::wait_listener_gone(port_));
  }
}

TEST_F(RunningCore, InboundsThatCannotStartEndTheCoreWithTerminal) {
  asio::io_context io;
  // Holds a loopback port for the whole test, so the core's inbound cannot bind to it.
  tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  start(taken.local_endpoint().port());
  EXPECT_EQ(sink_->next(), "Terminal|");
  auto result = wait_end().value();
  // The task joined normally; the failure is in the core's own result.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::InboundError);
  EXPECT_FALSE(running_->load());
  EXPECT_EQ(flow_->reports, 0);
}

TEST_F(RunningCore, StopDuringAReportAbortsItWithoutTerminal) {
  flow_->hang_report = true;
  start();
  EXPECT_EQ(sink_->next(), "Flow id:42,rx:0,tx:0|");
  EXPECT_EQ(sink_->next(), "Sync id:7,flow:0,pflow:0|");
  // The Flow and Sync events are sent before the report begins, so seeing them is not enough.
  // Without this wait the stop could arrive before there is a report to abort.
  while (flow_->reports == 0)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(run(handle_->send(0)));
  EXPECT_TRUE(wait_end().value().has_value());
  EXPECT_EQ(sink_->poll(), std::nullopt);
  // An aborted report is not a failed one, so no trace follows it.
  EXPECT_TRUE(flow_->traces.empty());
}

// What a run and an interface change share with the context they come
// from, and what they get anew.
TEST_F(RunningCore, ForkedAndRepinnedContexts) {
  const auto& base_app = *context_->app;
  const auto forked = fork_core_context(*context_);
  // `traffic` and `dns` are compared as pointers: equal means the same object, so bytes counted in
  // a fork also show in the context it came from.
  EXPECT_EQ(forked->app->traffic, base_app.traffic);
  EXPECT_EQ(forked->app->dns, base_app.dns);
  EXPECT_EQ(forked->app->rules, base_app.rules);
  EXPECT_NE(forked->app->pools, base_app.pools);

  const auto pinned = with_out_interface(*context_, 7);
  EXPECT_EQ(pinned->app->socket_options.out_if_luid, std::optional<std::uint64_t>(7));
  // Pinning returns a new context and leaves the one it was given unpinned.
  EXPECT_EQ(base_app.socket_options.out_if_luid, std::nullopt);
  EXPECT_NE(pinned->app->dns, base_app.dns);  // resolvers pinned to the new interface
  // The new resolvers keep the same fake DNS object.
  EXPECT_EQ(pinned->app->dns->fake_dns, base_app.dns->fake_dns);
  EXPECT_EQ(pinned->app->traffic, base_app.traffic);
  EXPECT_EQ(pinned->app->rules, base_app.rules);
  // Unlike a fork, a change of interface keeps the pools.
  EXPECT_EQ(pinned->app->pools, base_app.pools);
}

}  // namespace
}  // namespace tarnix::core
