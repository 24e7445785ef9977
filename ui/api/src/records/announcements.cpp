/*
 * Reads announcements from the backend's JSON and writes them back under the same keys. The list
 * reader applies the single-record reader to each element.
 */
#include "ui/api/records/announcements.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

RecordResult<AnnouncementRecord> readAnnouncementRecord(const nlohmann::json& value) {
  KeyReader keys(value);
  AnnouncementRecord announcement;
  announcement.id = keys.requiredInt("id");
  announcement.title = keys.requiredText("title");
  announcement.content = keys.requiredText("content");
  announcement.created_at = keys.requiredText("created_at");
  // A missing or null sort becomes 0, and announcementToJson always writes the key, so a record
  // read without it is written with "sort": 0. A sort of another type still fails the record.
  announcement.sort = keys.optionalInt("sort").value_or(0);
  return keys.finish(std::move(announcement));
}

RecordResult<std::vector<AnnouncementRecord>> readAnnouncementList(const nlohmann::json& data) {
  return readRecordList<AnnouncementRecord>(data, readAnnouncementRecord);
}

nlohmann::ordered_json announcementToJson(const AnnouncementRecord& announcement) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = announcement.id;
  json["title"] = announcement.title;
  json["content"] = announcement.content;
  json["created_at"] = announcement.created_at;
  json["sort"] = announcement.sort;
  return json;
}

}  // namespace tarnix::ui
