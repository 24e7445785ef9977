/*
 * Checks parse_outbound_record on single records, written as an object or as an array of values in
 * field order. One test covers the accepted forms and number limits, the other the full error text
 * with its position.
 */
#include "core/config/outbound_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::core::config {
namespace {

TEST(OutboundRecord, Reads) {
  // The keys group and extra are not part of the record and are passed over. settings comes back
  // exactly as written.
  auto o = parse_outbound_record(
      R"({"id":42,"tag":"hk-1","settings":"enc://QUJD","type":"ss","group":"x","extra":[1]})");
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->id, 42);
  EXPECT_EQ(o->tag, "hk-1");
  EXPECT_EQ(o->settings, "enc://QUJD");
  EXPECT_EQ(o->type, "ss");
  EXPECT_FALSE(o->ratelimit);

  // An explicit null gives the same empty value as a missing key, whereas 0 is a value of its own.
  // Negative numbers are accepted, and 2147483647 is the largest i32.
  struct Limit {
    const char* text;
    std::optional<std::int32_t> value;
  } const limits[] = {{"null", std::nullopt}, {"0", 0}, {"-5", -5}, {"2147483647", 2147483647}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.text);
    o = parse_outbound_record(
        std::string(R"({"id":1,"tag":"t","settings":"s","type":"x","ratelimit":)") + l.text + "}");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ratelimit, l.value);
  }

  // The order is id, tag, settings, type, ratelimit, and only the last may be left off. The id is
  // the smallest i64, and blanks around the array are allowed.
  o = parse_outbound_record(R"( [-9223372036854775808, "t", "s", "x"] )");
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->id, INT64_MIN);
  EXPECT_FALSE(o->ratelimit);
  o = parse_outbound_record(R"([1, "t", "s", "x", 300])");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ratelimit, 300);
}

TEST(OutboundRecord, ErrorsName) {
  // A scalar of the wrong type is placed at its last character: in {"id":"1" the text spans
  // columns 7 to 9, so 9 is reported. An object is placed just before its opening brace, so
  // settings gives 29 with the brace at 30.
  struct Case {
    const char* name;
    std::string text;
    std::string display;
  } const cases[] = {
      {"ratelimit beyond i32",
       R"({"id":1,"tag":"t","settings":"s","type":"x","ratelimit":3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 66"},
      {"id as text", R"({"id":"1","tag":"t","settings":"s","type":"x"})",
       "invalid type: string \"1\", expected i64 at line 1 column 9"},
      {"id with a fraction", R"({"id":1.0,"tag":"t","settings":"s","type":"x"})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {"tag and type absent", R"({"id":1,"settings":"s"})",
       "missing field `tag` at line 1 column 23"},
      {"settings an object", R"({"id":1,"tag":"t","settings":{"a":1},"type":"x"})",
       "invalid type: map, expected a string at line 1 column 29"},
      {"three values", R"([1,"t","s"])",
       "invalid length 3, expected struct Outbound with 5 elements at line 1 column 11"},
      {"six values", R"([1,"t","s","x",null,2])", "trailing characters at line 1 column 21"},
      {"second record", R"({"id":1,"tag":"t","settings":"s","type":"x"} {})",
       "trailing characters at line 1 column 46"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"a string", R"("x")",
       "invalid type: string \"x\", expected struct Outbound at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse_outbound_record(c.text);
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().display(), c.display);
  }
}

}  // namespace
}  // namespace tarnix::core::config
