// Lenient reading of the backend's date-time texts.
#pragma once

#include <QDate>
#include <optional>
#include <string_view>

namespace tarnix::ui {

struct ParsedDateTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // True when the text names its zone ("Z" or an offset); the fields are then
  // in UTC. Otherwise they are local wall-clock time.
  bool utc = false;
};

// Reads an ISO-8601 date with an optional time and zone: "2024-03-07",
// "2024-03-07 09:05:02", "2024-03-07T09:05:02.5Z", "20240307T090502+08:00".
// The date and time may be separated by "T", "t" or a blank, the zone by an
// optional blank. A text that is not one, or names a day or time that does not
// exist, yields nothing.
std::optional<ParsedDateTime> tryParseDateTime(std::string_view text);

// The day of a date-time text on this machine: a time in UTC is moved to the
// local zone first, which can change the day. Nothing where it does not parse.
std::optional<QDate> localDateOf(std::string_view text);

}  // namespace tarnix::ui
