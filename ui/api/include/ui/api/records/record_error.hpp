// The failure of reading a backend record.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnix::ui {

struct RecordError {
  // True only for a format error (the API client reports it as formatErr,
  // anything else as unknownErr). The record readers never set it: a missing
  // key, a null or a value of another type is not a format error.
  bool format = false;
  // Names the key and the problem: "uid: missing", "share_node[2].id: not an int".
  std::string text;
};

template <class Record>
using RecordResult = std::expected<Record, RecordError>;

// Signature every record reader has.
template <class Record>
using RecordReader = RecordResult<Record> (*)(const nlohmann::json&);

}  // namespace tarnix::ui
