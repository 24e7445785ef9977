/*
 * Checks tryParseDateTime with a table of texts, each paired with the fields it must give or with
 * no value at all. One loop runs the table: it first compares whether a result exists, then the
 * fields one by one. Rows without a zone expect the written wall-clock fields and utc false; rows
 * with a zone expect fields shifted to UTC and utc true.
 */
#include "ui/api/records/date_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnix::ui {
namespace {

struct Case {
  std::string text;
  std::optional<ParsedDateTime> expected;
};

// Parts left out default to zero, so at(2024, 3, 7, 9) is what a text with only an hour must give;
// utc stays false unless a row passes it.
ParsedDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
                  bool utc = false) {
  return ParsedDateTime{y, mo, d, h, mi, s, us, utc};
}

TEST(TryParseDateTime, Cases) {
  const Case cases[] = {
      // The backend's usual form: local wall-clock time.
      {"2024-03-07 09:05:02", at(2024, 3, 7, 9, 5, 2)},
      {"2024-03-07T09:05:02", at(2024, 3, 7, 9, 5, 2)},
      {"2024-03-07t09:05", at(2024, 3, 7, 9, 5)},
      {"2024-03-07 09", at(2024, 3, 7, 9)},
      {"2024-03-07", at(2024, 3, 7)},
      {"20240307T090502", at(2024, 3, 7, 9, 5, 2)},
      {"2024-03-07 09:05:02.5", at(2024, 3, 7, 9, 5, 2, 500000)},
      {"2024-03-07 09:05:02,1234567", at(2024, 3, 7, 9, 5, 2, 123456)},
      // A named zone gives UTC fields, shifted across day and year ends.
      {"2024-03-07T09:05:02Z", at(2024, 3, 7, 9, 5, 2, 0, true)},
      {"2024-03-07 09:05:02 z", at(2024, 3, 7, 9, 5, 2, 0, true)},
      {"2024-03-07T01:30:00+08:00", at(2024, 3, 6, 17, 30, 0, 0, true)},
      {"2024-12-31T23:30:00-0100", at(2025, 1, 1, 0, 30, 0, 0, true)},
      {"2024-03-01T00:00:00+01", at(2024, 2, 29, 23, 0, 0, 0, true)},
      // Not a date and time.
      {"hello", std::nullopt},
      {"", std::nullopt},
      {"2024-3-7", std::nullopt},
      {"2024-03", std::nullopt},
      {"2024-0307", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-03-07 24:00:00", std::nullopt},
      {"2024-03-07 09:60:00", std::nullopt},
      {"2024-03-07 09:05:61", std::nullopt},
      {"2024-03-07 09:05:02.", std::nullopt},
      {"2024-03-07 09:05:02 junk", std::nullopt},
      {"2024-03-07 09:05:", std::nullopt},
      {"2024-03-07T09:05:02+8", std::nullopt},
      {"2024-03-07T09:05:02+08:", std::nullopt},
      {"2024-03-07X09:05:02", std::nullopt},
      {" 2024-03-07", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ParsedDateTime> parsed = tryParseDateTime(c.text);
    // Ends the whole table at the first row where presence differs, because the lines below
    // dereference both optionals. For "2024-02-30" both sides are empty and the row ends at the
    // continue.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    const ParsedDateTime& p = *parsed;
    const ParsedDateTime& e = *c.expected;
    EXPECT_EQ(p.year, e.year);
    EXPECT_EQ(p.month, e.month);
    EXPECT_EQ(p.day, e.day);
    EXPECT_EQ(p.hour, e.hour);
    EXPECT_EQ(p.minute, e.minute);
    EXPECT_EQ(p.second, e.second);
    EXPECT_EQ(p.microsecond, e.microsecond);
    EXPECT_EQ(p.utc, e.utc);
  }
}

}  // namespace
}  // namespace tarnix::ui
