// An agent's report: over-view, today's and this month's figures and the
// settlement reports. Every part is type-checked when read, but the agent page
// shows none of it, so only the number of reports is kept.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct AgentReport {
  std::size_t report_count = 0;
};

RecordResult<AgentReport> readAgentReport(const nlohmann::json& value);

}  // namespace tarnix::ui
