/*
 * Pins the exact error texts and positions of the JSON reader, along with what it skips, how deep
 * it nests and how it converts scalars and strings. Most checks go through error_of, which reduces
 * a read to one string, so a table row can state either a message or success. Columns count the
 * characters reached on the current line, which is why an error found before anything is consumed
 * reports column 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_record.hpp"

namespace tarnix::base::json {
namespace {

// A record whose only field is a number, so that unknown keys of every shape
// are skipped around it.
struct Probe {
  std::int32_t n = 0;
};
// The argument is only a tag that selects this overload by type. The tables are static because the
// caller receives a reference to the record.
const Record<Probe>& json_record(std::type_identity<Probe>) {
  static constexpr Field<Probe> fields[] = {required<&Probe::n>("n")};
  static constexpr Record<Probe> record{"struct Probe", fields};
  return record;
}

// Discards the parsed value on success, so tests that need the value call read_document
// themselves.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_document<T>(text);
  if (r) return "<ok>";
  return r.error().display();
}

struct Case {
  const char* name;
  std::string text;
  std::string error;
};

// Several rows put the fault under the unknown key x: a skipped value is still checked, even for
// number range. Rows without n still expect the syntax error, as it is met before the missing
// field could matter. In {"n":1} x the object ends at column 7 and the stray x sits at column 9.
TEST(JsonReader, SyntaxErrorsCarryTheirTextsAndPlaces) {
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"missing colon", R"({"n" 1})", "expected `:` at line 1 column 6"},
      {"missing comma", R"({"n":1 "m":2})", "expected `,` or `}` at line 1 column 8"},
      {"trailing comma", R"({"n":1,})", "trailing comma at line 1 column 8"},
      {"number key", R"({1:2})", "key must be a string at line 1 column 2"},
      {"trailing text", R"({"n":1} x)", "trailing characters at line 1 column 9"},
      {"second value", "{\"n\":1}\n{}", "trailing characters at line 2 column 1"},
      {"bad ident", R"({"x":nul,"n":1})", "expected ident at line 1 column 9"},
      {"leading zero", R"({"n":01})", "invalid number at line 1 column 7"},
      {"bare minus", R"({"n":-})", "invalid number at line 1 column 7"},
      {"bad fraction", R"({"x":1.e5,"n":1})", "invalid number at line 1 column 8"},
      {"open string", R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
      {"raw control", "{\"x\":\"a\tb\",\"n\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"bad escape", R"({"x":"\q","n":1})", "invalid escape at line 1 column 8"},
      {"lone surrogate", R"({"x":"\udc00","n":1})",
       "lone leading surrogate in hex escape at line 1 column 12"},
      {"open list", R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {"list comma", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {"no value", R"({"n":})", "expected value at line 1 column 6"},
      {"huge float", R"({"x":1e999,"n":1})", "number out of range at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<Probe>(c.text), c.error);
  }
}

// n comes last, so it is read correctly only if every skipped value before it ended at exactly the
// right character.
TEST(JsonReader, UnknownValuesOfAnyShapeAreSkipped) {
  auto r = read_document<Probe>(
      R"( {"a":{"b":[1,-2.5e3,{"c":null}],"d":"\u00e9\ud83d\ude00"},"t":true,"f":false,"n":7} )");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->n, 7);
}

TEST(JsonReader, NestingIsBounded) {
  // The prefix takes 5 columns, so column 132 is the 127th bracket, the 128th open level counting
  // the object. Brackets are balanced in both inputs, leaving depth as the only difference.
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + ",\"n\":1}";
  EXPECT_EQ(error_of<Probe>(deep), "recursion limit exceeded at line 1 column 132");
  const std::string fine = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + ",\"n\":1}";
  EXPECT_EQ(error_of<Probe>(fine), "<ok>");
}

TEST(JsonReader, ScalarsAndTheirTypeErrors) {
  // A rejected scalar is reported at its last character, a rejected array or object before its
  // opening bracket, hence column 0 for [1]. A whole number written as 2.0 is still refused, and
  // an integer beyond 64 bits is treated as floating point.
  const Case cases[] = {
      {"i32 max", "2147483647", "<ok>"},
      {"i32 min", "-2147483648", "<ok>"},
      {"i32 above", "2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
      {"whole float", "2.0", "invalid type: floating point `2.0`, expected i32 at line 1 column 3"},
      {"beyond u64", "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected i32 at line 1 column 20"},
      {"string", R"("7")", "invalid type: string \"7\", expected i32 at line 1 column 3"},
      {"null", "null", "invalid type: null, expected i32 at line 1 column 4"},
      {"bool", " true", "invalid type: boolean `true`, expected i32 at line 1 column 5"},
      {"array", "[1]", "invalid type: sequence, expected i32 at line 1 column 0"},
      {"object", "\n {}", "invalid type: map, expected i32 at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of<std::int32_t>(c.text), c.error);
  }
  EXPECT_EQ(error_of<std::string>("5"),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<bool>("0"),
            "invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of<std::vector<std::string>>(R"({"a":1})"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(error_of<std::vector<std::string>>(R"(["a",2])"),
            "invalid type: integer `2`, expected a string at line 1 column 6");
  // One below the i64 minimum falls back to a double, which rounds to the minimum itself; the
  // message therefore ends in 808 although the input ends in 809.
  EXPECT_EQ(
      error_of<std::int64_t>("-9223372036854775809"),
      "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 20");
}

TEST(JsonReader, StringsResolveEscapes) {
  auto s = read_document<std::string>(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s) << s.error().display();
  // The pair d83d, de00 combines into the single code point U+1F600, four bytes in UTF-8, while
  // 00e9 takes two.
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80");
  // The bad byte is at column 2 but the error names column 3, the closing quote: the bytes are
  // validated once the whole string has been read.
  EXPECT_EQ(error_of<std::string>("\"\xff\""), "invalid unicode code point at line 1 column 3");
  // A high surrogate needs a second escape after it. The x is not consumed, so the position stays
  // on the last hex digit, column 7.
  EXPECT_EQ(error_of<std::string>(R"("\ud83dx")"),
            "unexpected end of hex escape at line 1 column 7");
}

}  // namespace
}  // namespace tarnix::base::json
