/*
 * Accepts whatever data arrives as success, and writes the record as {}.
 */
#include "ui/api/records/empty_data.hpp"

namespace tarnix::ui {

RecordResult<EmptyData> readEmptyData(const nlohmann::json&) {
  return EmptyData{};
}

nlohmann::ordered_json emptyDataToJson(const EmptyData&) {
  return nlohmann::ordered_json::object();
}

}  // namespace tarnix::ui
