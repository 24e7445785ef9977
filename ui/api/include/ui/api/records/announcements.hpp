// The backend's announcements.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct AnnouncementRecord {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::string created_at;
  std::int64_t sort = 0;
};

RecordResult<AnnouncementRecord> readAnnouncementRecord(const nlohmann::json& value);
// List data: anything but a JSON list is an empty list.
RecordResult<std::vector<AnnouncementRecord>> readAnnouncementList(const nlohmann::json& data);

// {"id", "title", "content", "created_at", "sort"}
nlohmann::ordered_json announcementToJson(const AnnouncementRecord& announcement);

}  // namespace tarnix::ui
