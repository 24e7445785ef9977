/*
 * Parses ISO-like date texts and gives the local calendar day they fall on. tryParseDateTime moves
 * a Cursor over the text, with read_time and read_zone taking the optional parts, then checks the
 * ranges and shifts a time with a zone to UTC. A text without a zone keeps its fields as written,
 * and localDateOf uses the utc flag to tell the two cases apart.
 */
#include "ui/api/records/date_time.hpp"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <cstddef>

namespace tarnix::ui {

namespace {

// Reads forward through a view, so the viewed text must outlive it. A failed take or digits leaves
// the position alone, which lets the callers try one form and then another.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    // pos_ never passes the end, so the unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // A fraction of a second, one digit or more, as microseconds; digits beyond
  // the sixth are dropped.
  std::optional<int> fraction() {
    std::size_t start = pos_;
    int micros = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (pos_ - start < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    std::size_t count = pos_ - start;
    if (count == 0) return std::nullopt;
    // Scales short fractions up to microseconds: ".5" is read as 5 and becomes 500000.
    for (std::size_t i = count; i < 6; ++i)
      micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool read_time(Cursor& in, ParsedDateTime& out) {
  std::optional<int> hour = in.digits(2);
  if (!hour) return false;
  out.hour = *hour;
  bool colon = in.take(':');
  std::optional<int> minute = in.digits(2);
  // Minutes may be left out, but not after a colon: "10" is a valid time, "10:" is not. Without
  // them the rest, such as the "Z" of "10Z", is left for read_zone. Seconds follow the same rule.
  if (!minute) return !colon;
  out.minute = *minute;
  colon = in.take(':');
  std::optional<int> second = in.digits(2);
  if (!second) return !colon;
  out.second = *second;
  if (in.take('.') || in.take(',')) {
    std::optional<int> micros = in.fraction();
    if (!micros) return false;
    out.microsecond = *micros;
  }
  return true;
}

// The zone's offset east of UTC in minutes, or nothing when the text names no
// zone. Fails (false) on a malformed zone.
bool read_zone(Cursor& in, std::optional<int>& offset) {
  in.take(' ');
  if (in.take('Z') || in.take('z')) {
    offset = 0;
    return true;
  }
  int sign = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else {
    // No sign means no zone: offset stays empty, and the caller's done() check rejects any text
    // left over.
    return true;
  }
  std::optional<int> hours = in.digits(2);
  if (!hours || *hours > 23) return false;
  bool colon = in.take(':');
  std::optional<int> minutes = in.digits(2);
  if (!minutes) {
    if (colon) return false;
    minutes = 0;
  }
  if (*minutes > 59) return false;
  // "+0530" gives 330 and "-03" gives -180.
  offset = sign * (*hours * 60 + *minutes);
  return true;
}

}  // namespace

std::optional<ParsedDateTime> tryParseDateTime(std::string_view text) {
  Cursor in(text);
  ParsedDateTime out;
  std::optional<int> year = in.digits(4);
  if (!year) return std::nullopt;
  // Dashes go in pairs: "2024-02-29" and "20240229" parse, "2024-0229" does not.
  bool dashes = in.take('-');
  std::optional<int> month = in.digits(2);
  if (!month || (dashes && !in.take('-'))) return std::nullopt;
  std::optional<int> day = in.digits(2);
  if (!day) return std::nullopt;
  out.year = *year;
  out.month = *month;
  out.day = *day;

  // Empty means no zone was named, which differs from the 0 that "Z" gives.
  std::optional<int> offset;
  if (!in.done()) {
    if (!in.take('T') && !in.take('t') && !in.take(' ')) return std::nullopt;
    if (!read_time(in, out) || !read_zone(in, offset) || !in.done()) return std::nullopt;
  }

  using namespace std::chrono;
  year_month_day date{std::chrono::year(out.year), std::chrono::month(out.month),
                      std::chrono::day(out.day)};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused. A second of 60 is refused
  // too.
  if (!date.ok() || out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
  if (!offset) return out;

  // Shift the wall-clock time by the offset to UTC; this may cross a day,
  // month or year boundary.
  sys_time<microseconds> instant = sys_days(date) + hours(out.hour) + minutes(out.minute) +
                                   seconds(out.second) + microseconds(out.microsecond) -
                                   minutes(*offset);
  // floor rounds down for instants before 1970 as well, so the time of day is never negative. For
  // example, 2024-02-29T23:30-01:00 becomes 2024-03-01 00:30 UTC.
  sys_days utc_day = floor<days>(instant);
  year_month_day utc_date(utc_day);
  hh_mm_ss<microseconds> clock(instant - utc_day);
  out.year = static_cast<int>(utc_date.year());
  out.month = static_cast<int>(static_cast<unsigned>(utc_date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(utc_date.day()));
  out.hour = static_cast<int>(clock.hours().count());
  out.minute = static_cast<int>(clock.minutes().count());
  out.second = static_cast<int>(clock.seconds().count());
  out.microsecond = static_cast<int>(clock.subseconds().count());
  out.utc = true;
  return out;
}

std::optional<QDate> localDateOf(std::string_view text) {
  const auto parsed = tryParseDateTime(text);
  if (!parsed) return std::nullopt;
  const QDate date(parsed->year, parsed->month, parsed->day);
  // Without a zone the written date is taken as local already; converting it could move it by a
  // day.
  if (!parsed->utc) return date;
  const QDateTime utc(date, QTime(parsed->hour, parsed->minute, parsed->second), Qt::UTC);
  return utc.toLocalTime().date();
}

}  // namespace tarnix::ui
