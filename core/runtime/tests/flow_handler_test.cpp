// The handler's rules that are decided before any request: the local estimate
// and the thresholds of a flow report. The host is an address nothing listens
// on, so a report that went out would fail with a network error.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

#include "core/runtime/backend_flow_handler.hpp"
#include "report_test_support.hpp"

namespace tarnix::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::outcome;
using test::run;

// The uid 9 comes back as the id of the Sync events below.
config::SurfaceEnv env(std::int64_t flow, std::int64_t pflow) {
  return config::SurfaceEnv{
      .host = "https://127.0.0.1:1",
      .user = {.uid = 9, .pflow = pflow, .flow = flow},
      .device = {.did = "d", .host = "h", .version = "v", .app_version = "a", .platform = "p"},
  };
}

// A clock that stands still at the given second. A negative value lies before the epoch. The
// lambda captures secs by value, as it is called after this function has returned.
FlowHandlerOptions at_unix_secs(std::int64_t secs) {
  FlowHandlerOptions options;
  options.wall_clock = [secs] { return std::chrono::system_clock::time_point{} + 1s * secs; };
  return options;
}

// A negative counter counts as zero before adding, so -5 and 5 give 5 and not 0. A sum beyond the
// largest value stays at that value.
TEST(FlowHandlerTest, RemainingIsBothCountersWithoutOverdraftOrOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t flow, pflow, remaining;
  } cases[] = {
      {100, 1000, 1100},  {0, 0, 0},
      {5, -5, 5},         {-5, 5, 5},
      {-3, -4, 0},        {kMax, 1, kMax},
      {kMax, kMax, kMax}, {std::numeric_limits<std::int64_t>::min(), 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BackendFlowHandler(env(c.flow, c.pflow)).remaining_flow(), c.remaining)
        << c.flow << " " << c.pflow;
}

TEST(FlowHandlerTest, LocalEstimateSpendsFlowFirst) {
  // The use is in bytes, the counters are in KiB. 300 * 1024 bytes are 300 KiB: 100 empty flow and
  // the other 200 bring pflow from 1000 to 800. A started KiB is not charged, so 1023 bytes more
  // change nothing.
  struct Case {
    std::int64_t used, flow, pflow, want_flow, want_pflow;
  } cases[] = {
      {0, 100, 1000, 100, 1000},         // nothing used
      {-5, 100, 1000, 100, 1000},        // below the base: unchanged
      {1023, 100, 1000, 100, 1000},      // less than one KiB
      {50 * 1024, 100, 1000, 50, 1000},  // within flow
      {100 * 1024, 100, 1000, 0, 1000},  // exactly flow
      {300 * 1024, 100, 1000, 0, 800},   // the rest from pflow
      {2000 * 1024, 100, 1000, 0, 0},    // more than both: not negative
      {300 * 1024 + 1023, 100, 1000, 0, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    // A new handler for each row, so no deduction carries over into the next.
    const auto event = BackendFlowHandler(env(c.flow, c.pflow)).deduct_local_flow(c.used);
    const auto& sync = std::get<event::Sync>(event);
    EXPECT_EQ(sync.id, 9);
    EXPECT_EQ(sync.flow, c.want_flow);
    EXPECT_EQ(sync.pflow, c.want_pflow);
  }
}

TEST(FlowHandlerTest, NoReportBelowTheThresholds) {
  BackendFlowHandler handler(env(100, 1000), at_unix_secs(1'700'000'000));
  // One byte below the 512'000 at which the later tests find a report due.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 511'999))), "not need");
  EXPECT_EQ(outcome(run(handler.report_flow(1, 0))), "not need");
  EXPECT_EQ(handler.counters().last_report_secs, 0u);

  // With both counters at zero no report is due, however much was used.
  BackendFlowHandler exhausted(env(0, 0), at_unix_secs(1'700'000'000));
  EXPECT_EQ(outcome(run(exhausted.report_flow(1, 1'000'000'000))), "not need");
  EXPECT_EQ(exhausted.counters().last_report_secs, 0u);
}

TEST(FlowHandlerTest, UsedBelowTheBaseFailsBeforeAnyOtherCheck) {
  // The empty counters and the clock before the epoch could each end the call with another result,
  // so this text shows that the negative use is checked first.
  BackendFlowHandler handler(env(0, 0), at_unix_secs(-10));
  EXPECT_EQ(outcome(run(handler.report_flow(1, -1))), "some thing wrong");
}

TEST(FlowHandlerTest, ClockBeforeTheEpochFailsWithoutReporting) {
  BackendFlowHandler handler(env(100, 1000), at_unix_secs(-1));
  // The use reaches the threshold, so the call gets as far as the clock. The failure leaves
  // last_report_secs at 0.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 512'000))), "err timer");
  EXPECT_EQ(handler.counters().last_report_secs, 0u);
}

TEST(FlowHandlerTest, ReportWithinTheFirst200SecondsOfTheEpochIsNotDue) {
  // last_report_secs starts at 0, so the spacing rule holds from the epoch.
  BackendFlowHandler handler(env(100, 1000), at_unix_secs(199));
  // 199 seconds after 0 is less than the spacing of 200, although the use is high enough.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 512'000))), "not need");
}

TEST(FlowHandlerTest, ADueReportThatFailsStillSetsTheSpacing) {
  BackendFlowHandler handler(env(100, 1000), at_unix_secs(1'700'000'000));
  auto first = run(handler.report_flow(1, 512'000));
  ASSERT_FALSE(first);
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_TRUE(first.error().text().starts_with("network,e:connect: ")) << first.error().text();
  EXPECT_EQ(handler.counters().last_report_secs, 1'700'000'000u);
  // The base stays at 0, so the bytes of the failed report still count as unreported.
  EXPECT_EQ(handler.counters().base_bytes, 0);
  // 900'000 is above the threshold and the clock has not moved, so it is the spacing that refuses
  // this one.
  EXPECT_EQ(outcome(run(handler.report_flow(1, 900'000))), "not need");
}

}  // namespace
}  // namespace tarnix::core
