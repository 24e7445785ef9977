// A JSON value held in memory. Records whose shape is only known after part
// of them was read (a tag that may stand anywhere in its object, alternatives
// tried one after another) keep the rest of their text as Values and read
// them afterwards. Errors about a held value carry no place; the reader of the
// enclosing text places them where that text's container ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.hpp"

namespace tarnix::base::json {

struct Value {
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;
  double floating = 0;
  std::string string;
  // Array elements, or the values of an object's entries in input order.
  std::vector<Value> items;
  // An object's keys, parallel to items.
  std::vector<std::string> keys;

  static Value object() { return Value{.kind = Kind::object}; }
  static Value array() { return Value{.kind = Kind::array}; }
};

// Reads one value of any kind from the text and keeps it.
Result<Value> read_value(Reader& r);

// What a value is, as error texts name it ("integer `5`", "map", ...).
std::string describe(const Value& v);

// "invalid type: {found}, expected {expected}", without a place.
JsonError invalid_type(const Value& v, std::string_view expected);

}  // namespace tarnix::base::json
