#include "core/runtime/backend_flow_handler.hpp"

#include <algorithm>
#include <limits>

#include "base/json_record.hpp"

namespace tarnix::core {

namespace {

ReportContext context_of(const config::SurfaceEnv& env) {
  return ReportContext{.host = env.host, .device = env.device, .uid = env.user.uid};
}

// The counters come from the backend; sums of them wrap instead of
// overflowing, so that no answer can make the arithmetic undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

BackendFlowHandler::BackendFlowHandler(const config::SurfaceEnv& env, FlowHandlerOptions options)
    : flow_context_(context_of(env)),
      trace_context_(context_of(env)),
      options_(std::move(options)),
      counters_{.user = env.user} {}

BackendFlowHandler::Counters BackendFlowHandler::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::int64_t BackendFlowHandler::remaining_flow() const {
  std::lock_guard lock(mutex_);
  // An overdrawn counter (below zero) adds nothing rather than eating into
  // the other one, and the sum stops at the largest value instead of
  // wrapping to a negative one.
  const std::int64_t flow = std::max<std::int64_t>(counters_.user.flow, 0);
  const std::int64_t pflow = std::max<std::int64_t>(counters_.user.pflow, 0);
  return flow > std::numeric_limits<std::int64_t>::max() - pflow
             ? std::numeric_limits<std::int64_t>::max()
             : flow + pflow;
}

CoreEvent BackendFlowHandler::deduct_local_flow(std::int64_t used) const {
  std::lock_guard lock(mutex_);
  std::int64_t flow = counters_.user.flow;
  std::int64_t pflow = counters_.user.pflow;
  if (used > counters_.base_bytes) {
    // Both are byte totals of one run (base_bytes is never negative), so the
    // difference cannot overflow.
    const std::int64_t kib = (used - counters_.base_bytes) / 1024;
    if (kib <= flow) {
      flow -= kib;
    } else {
      pflow = std::max<std::int64_t>(wrapping_add(wrapping_add(flow, pflow), -kib), 0);
      flow = 0;
    }
  }
  return event::Sync{.id = counters_.user.uid, .flow = flow, .pflow = pflow};
}

boost::asio::awaitable<ReportResult<std::string>> BackendFlowHandler::report_flow(
    std::int64_t line_id, std::int64_t used) {
  std::int64_t flow_kib = 0;
  {
    std::lock_guard lock(mutex_);
    if (used < counters_.base_bytes) {
      co_return std::unexpected(ReportError{ReportFailure::UsedBelowBase});
    }
    const std::int64_t since = used - counters_.base_bytes;
    if (counters_.user.flow == 0 && counters_.user.pflow == 0) co_return "not need";
    if (since < kReportThresholdBytes) co_return "not need";
    const auto now = options_.wall_clock();
    if (now < std::chrono::system_clock::time_point{}) {
      co_return std::unexpected(ReportError{ReportFailure::ClockBeforeEpoch});
    }
    const auto now_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    if (counters_.last_report_secs + kReportSpacingSecs > now_secs) co_return "not need";
    // Taken before sending, so that a failed report is not retried before
    // the spacing has passed either.
    counters_.last_report_secs = now_secs;
    flow_kib = since / 1024;
  }

  auto body = flow_report_body(flow_context_, flow_kib, line_id);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer =
      co_await send_report(*options_.clock, options_.https,
                           report_url(flow_context_.host, flow_report_path()), std::move(*body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  auto record = base::json::record_from_value(
      answer->data, config::json_record(std::type_identity<config::ReportFlowResponse>{}));
  if (!record) {
    co_return std::unexpected(ReportError{ReportFailure::Data, std::to_string(answer->code)});
  }
  {
    std::lock_guard lock(mutex_);
    // An answer about another user changes nothing.
    if (record->uid == counters_.user.uid) {
      counters_.base_bytes = used;
      counters_.user.flow = record->flow;
      counters_.user.pflow = record->pflow;
    }
  }
  co_return "ok";
}

boost::asio::awaitable<ReportResult<std::string>> BackendFlowHandler::report_trace(
    std::int32_t kind, std::string data) {
  auto body = trace_report_body(trace_context_, kind, data);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer =
      co_await send_report(*options_.clock, options_.https,
                           report_url(trace_context_.host, trace_report_path()), std::move(*body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->data.kind != base::json::Value::Kind::string) {
    co_return std::unexpected(ReportError{ReportFailure::Data, std::to_string(answer->code)});
  }
  co_return std::move(answer->data.string);
}

}  // namespace tarnix::core
