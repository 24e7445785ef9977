/*
 * Checks the whole agent report but keeps just the number of entries in its "reports" list. Each
 * nested part has a check function that runs a KeyReader over it and returns an empty Checked, so
 * a wrong type deep inside still fails the call.
 */
#include "ui/api/records/agent_report.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

namespace {

// The nested parts are only checked; their readers keep nothing.
struct Checked {};

// Every key must be present, non-null and an integer; a pending_money of 12.5 fails as "not an
// int".
RecordResult<Checked> check_over_view(const nlohmann::json& value) {
  KeyReader keys(value);
  for (const char* key :
       {"uid", "slave_count", "vip_count", "pending_money", "scale", "settle_type"}) {
    keys.checked(key, JsonKind::Int);
  }
  return keys.finish(Checked{});
}

RecordResult<Checked> check_period(const nlohmann::json& value) {
  KeyReader keys(value);
  for (const char* key : {"new_slave", "order", "money"})
    keys.checked(key, JsonKind::Int);
  return keys.finish(Checked{});
}

RecordResult<Checked> check_report(const nlohmann::json& value) {
  KeyReader keys(value);
  keys.checked("id", JsonKind::Int);
  keys.checked("uid", JsonKind::Int);
  keys.checked("record_date", JsonKind::Text);
  keys.checked("new_slave", JsonKind::Int);
  keys.checked("total_slave", JsonKind::Int);
  keys.checked("money", JsonKind::Int);
  keys.checked("settle", JsonKind::Bool);
  return keys.finish(Checked{});
}

}  // namespace

RecordResult<AgentReport> readAgentReport(const nlohmann::json& value) {
  KeyReader keys(value);
  keys.requiredRecord<Checked>("over_view", check_over_view);
  keys.requiredRecord<Checked>("today", check_period);
  keys.requiredRecord<Checked>("month", check_period);
  AgentReport report;
  // The list of Checked values serves only to be counted.
  report.report_count = keys.optionalRecordList<Checked>("reports", check_report).size();
  return keys.finish(report);
}

}  // namespace tarnix::ui
