// The data of the endpoints that answer nothing.
#pragma once

#include <nlohmann/json.hpp>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct EmptyData {};

// Accepts any value, null (for absent data) included.
RecordResult<EmptyData> readEmptyData(const nlohmann::json& value);
// {}
nlohmann::ordered_json emptyDataToJson(const EmptyData& data = {});

}  // namespace tarnix::ui
