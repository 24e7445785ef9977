/*
 * Builds a Value tree from JSON text by recursive descent and words the messages for values of the
 * wrong type. read_value picks the kind from the byte that peek_ws shows and leaves the rest of
 * the token to the Reader; arrays and objects call read_value again for each member. The first
 * error travels up through every level as the unexpected side of Result, and the partly filled
 * Value is dropped.
 */
#include "base/json_value.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "base/debug_text.hpp"

namespace tarnix::base::json {

Result<Value> read_value(Reader& r) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.error_peek("EOF while parsing a value"));
  Value v;
  switch (*c) {
    case 'n':
      r.eat();
      // The first letter is already eaten, so only the rest of the word is matched. v goes back
      // untouched: null relies on the kind a new Value starts with.
      if (auto e = r.ident("ull"); !e) return std::unexpected(e.error());
      return v;
    case 't':
    case 'f': {
      r.eat();
      v.kind = Value::Kind::boolean;
      v.boolean = *c == 't';
      if (auto e = r.ident(v.boolean ? "rue" : "alse"); !e) return std::unexpected(e.error());
      return v;
    }
    case '"': {
      r.eat();
      auto s = r.string_body();
      if (!s) return std::unexpected(s.error());
      v.kind = Value::Kind::string;
      v.string = std::move(*s);
      return v;
    }
    case '[': {
      // Unlike the quote of a string, the bracket is not eaten here: r.elements starts on it. The
      // same holds for the brace and r.entries.
      v.kind = Value::Kind::array;
      auto done = r.elements([&]() -> Result<void> {
        auto item = read_value(r);
        if (!item) return std::unexpected(item.error());
        v.items.push_back(std::move(*item));
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return v;
    }
    case '{': {
      v.kind = Value::Kind::object;
      auto done = r.entries([&](std::string key) -> Result<void> {
        auto item = read_value(r);
        if (!item) return std::unexpected(item.error());
        // Key and value are added together, and only once the value has parsed, so keys[i] always
        // names items[i]. A repeated key is not merged: both pairs stay, in input order.
        v.keys.push_back(std::move(key));
        v.items.push_back(std::move(*item));
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return v;
    }
    default:
      if (*c != '-' && !(*c >= '0' && *c <= '9'))
        return std::unexpected(r.error_peek("expected value"));
      auto n = r.number();
      if (!n) return std::unexpected(n.error());
      // Exactly one of the three number fields is set, and kind tells which one may be read.
      if (auto* u = std::get_if<std::uint64_t>(&*n)) {
        v.kind = Value::Kind::unsigned_int;
        v.unsigned_int = *u;
      } else if (auto* i = std::get_if<std::int64_t>(&*n)) {
        v.kind = Value::Kind::signed_int;
        v.signed_int = *i;
      } else {
        v.kind = Value::Kind::floating;
        v.floating = std::get<double>(*n);
      }
      return v;
  }
}

// Scalars are described with their value, containers by their type alone, so a large array does
// not end up in an error message.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int:
      return Reader::describe(Number{v.unsigned_int});
    case Value::Kind::signed_int:
      return Reader::describe(Number{v.signed_int});
    case Value::Kind::floating:
      return Reader::describe(Number{v.floating});
    case Value::Kind::string:
      return "string " + debug_quote(v.string);
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "unknown";
}

JsonError invalid_type(const Value& v, std::string_view expected) {
  // For a Value holding true and an expected text of "a string" this gives: invalid type: boolean
  // `true`, expected a string.
  return Reader::unplaced(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace tarnix::base::json

namespace tarnix::base::json::detail {

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags) {
  std::string list;
  // Two tags read "`a` or `b`", a single tag stands alone, and three read "one of `a`, `b`, `c`".
  if (tags.size() == 2) {
    list = fmt::format("`{}` or `{}`", tags[0], tags[1]);
  } else if (tags.size() == 1) {
    list = fmt::format("`{}`", tags[0]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < tags.size(); ++i)
      list += fmt::format("{}`{}`", i ? ", " : "", tags[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", tag, list);
}

}  // namespace tarnix::base::json::detail
