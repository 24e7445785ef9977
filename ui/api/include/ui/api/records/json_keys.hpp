// Reading the keys of a backend JSON object by the same three rules for every
// record: a required key must be present, not null and of its type; a checked
// key is tested the same way but not kept; an optional key may be absent or
// null (the record then keeps its default) but must otherwise be of its type.
// Keys that a reader does not name are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

// "int" is a JSON integer that fits 64 bits (a number with a fraction is not
// one), "text" a string, "list" an array.
enum class JsonKind { Int, Text, Bool, List, Object };

// Reads the keys of one JSON object. The first failure is kept and every later
// read returns an empty value, so a reader reads its keys in a straight line and
// asks `finish` for the outcome at the end.
class KeyReader {
 public:
  // `where` names the object in failure texts ("user_info", "share_node[2]");
  // empty for the value a reader was given. A value that is not an object fails.
  explicit KeyReader(const nlohmann::json& value, std::string where = {});

  std::int64_t requiredInt(std::string_view key);
  std::string requiredText(std::string_view key);
  bool requiredBool(std::string_view key);
  const nlohmann::json& requiredList(std::string_view key);
  const nlohmann::json& requiredObject(std::string_view key);

  void checked(std::string_view key, JsonKind kind);

  std::optional<std::int64_t> optionalInt(std::string_view key);
  std::optional<std::string> optionalText(std::string_view key);
  std::optional<bool> optionalBool(std::string_view key);
  // Null when the key is absent or null.
  const nlohmann::json* optionalList(std::string_view key);
  const nlohmann::json* optionalObject(std::string_view key);

  // A nested record under a required or optional key.
  template <class Record>
  Record requiredRecord(std::string_view key, RecordReader<Record> read) {
    const nlohmann::json* value = find(key, JsonKind::Object, Rule::Required);
    if (value == nullptr) return Record{};
    return nested(*value, path(key), read).value_or(Record{});
  }
  template <class Record>
  std::optional<Record> optionalRecord(std::string_view key, RecordReader<Record> read) {
    const nlohmann::json* value = find(key, JsonKind::Object, Rule::Optional);
    if (value == nullptr) return std::nullopt;
    return nested(*value, path(key), read);
  }

  // A list of records; every element must be an object that its reader accepts.
  // An optional list that is absent or null is empty.
  template <class Record>
  std::vector<Record> requiredRecordList(std::string_view key, RecordReader<Record> read) {
    return recordList(find(key, JsonKind::List, Rule::Required), key, read);
  }
  template <class Record>
  std::vector<Record> optionalRecordList(std::string_view key, RecordReader<Record> read) {
    return recordList(find(key, JsonKind::List, Rule::Optional), key, read);
  }

  // An optional list whose elements must all be texts; absent or null is empty.
  std::vector<std::string> optionalTextList(std::string_view key);

  bool ok() const { return !error_.has_value(); }

  // The record, or the first failure met while reading it.
  template <class Record>
  RecordResult<Record> finish(Record record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

  // "where.key", or "key" at the top.
  std::string path(std::string_view key) const;

 private:
  enum class Rule { Required, Checked, Optional };

  // The value under `key` when it passes `rule`; null when it is absent or null
  // (a failure for Required and Checked) or when an earlier read failed.
  const nlohmann::json* find(std::string_view key, JsonKind kind, Rule rule);
  void fail(std::string where, std::string_view problem);

  // Reads one nested object; its failure texts are put under `where`.
  template <class Record>
  std::optional<Record> nested(const nlohmann::json& value, const std::string& where,
                               RecordReader<Record> read) {
    RecordResult<Record> record = read(value);
    if (!record) {
      error_ = RecordError{record.error().format, where + "." + record.error().text};
      return std::nullopt;
    }
    return std::move(*record);
  }

  template <class Record>
  std::vector<Record> recordList(const nlohmann::json* list, std::string_view key,
                                 RecordReader<Record> read) {
    std::vector<Record> records;
    if (list == nullptr) return records;
    records.reserve(list->size());
    for (std::size_t i = 0; i < list->size() && ok(); ++i) {
      const nlohmann::json& element = (*list)[i];
      std::string where = path(key) + "[" + std::to_string(i) + "]";
      if (!element.is_object()) {
        fail(std::move(where), "not an object");
        break;
      }
      std::optional<Record> record = nested(element, where, read);
      if (record) records.push_back(std::move(*record));
    }
    if (!ok()) records.clear();
    return records;
  }

  const nlohmann::json& object_;
  std::string where_;
  std::optional<RecordError> error_;
};

// Reads list data: a value that is not a JSON list gives an empty list; an
// element that is not an object, or that its reader refuses, fails the whole
// read, the failure naming the element ("[3].id: missing").
template <class Record>
RecordResult<std::vector<Record>> readRecordList(const nlohmann::json& data,
                                                 RecordReader<Record> read) {
  std::vector<Record> records;
  if (!data.is_array()) return records;
  records.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const nlohmann::json& element = data[i];
    std::string where = "[" + std::to_string(i) + "]";
    if (!element.is_object()) return std::unexpected(RecordError{false, where + ": not an object"});
    RecordResult<Record> record = read(element);
    if (!record) {
      return std::unexpected(RecordError{record.error().format, where + "." + record.error().text});
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace tarnix::ui
