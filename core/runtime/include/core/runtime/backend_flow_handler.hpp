// The service's flow handler: the user's two allowance counters as the
// backend last reported them, the byte total of the last accepted report, and
// the reports themselves, sent to the backend address of the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "core/config/surface_env.hpp"
#include "core/runtime/backend_report.hpp"
#include "core/runtime/flow_handler.hpp"
#include "core/runtime/https_request.hpp"

namespace tarnix::core {

struct FlowHandlerOptions {
  // Times each request's time-out (the runtime's clock in the service).
  std::shared_ptr<base::Clock> clock = std::make_shared<base::SteadyClock>();
  // Wall time for the spacing of flow reports (UNIX seconds are compared).
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
  HttpsOptions https;
};

class BackendFlowHandler final : public FlowHandler {
 public:
  // Below this many bytes since the last accepted report none is sent.
  static constexpr std::int64_t kReportThresholdBytes = 512000;
  // A flow report goes out at most once in this many seconds.
  static constexpr std::uint64_t kReportSpacingSecs = 200;

  explicit BackendFlowHandler(const config::SurfaceEnv& env, FlowHandlerOptions options = {});

  std::int64_t remaining_flow() const override;
  CoreEvent deduct_local_flow(std::int64_t used) const override;
  boost::asio::awaitable<ReportResult<std::string>> report_flow(std::int64_t line_id,
                                                                std::int64_t used) override;
  boost::asio::awaitable<ReportResult<std::string>> report_trace(std::int32_t kind,
                                                                 std::string data) override;

  struct Counters {
    config::UserInfo user;
    std::int64_t base_bytes = 0;
    std::uint64_t last_report_secs = 0;
  };
  Counters counters() const;

 private:
  const ReportContext flow_context_;
  const ReportContext trace_context_;
  const FlowHandlerOptions options_;
  // Two traffic ticks overlap briefly when Start replaces a core; the lock
  // keeps each read and update of the counters whole. Never held across a
  // wait.
  mutable std::mutex mutex_;
  Counters counters_;
};

}  // namespace tarnix::core
