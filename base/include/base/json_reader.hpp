// A strict, streaming JSON reader. It reads one value at a time straight from
// the text, so the first error (of syntax or of type) ends reading, and every
// error carries the line and column where reading stopped.
//
// Two kinds of places are used, as in the error texts users of the service
// have always seen: an error about something already consumed (a value of the
// wrong type, a missing field) is placed after it; a syntax error about the
// next byte is placed after that byte.
//
// The typed reading of records lives in json_record.hpp; this class is the
// syntax underneath it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_error.hpp"

namespace tarnix::base::json {

template <class T>
using Result = std::expected<T, JsonError>;

// A JSON number as the text wrote it: a non-negative integer that fits 64
// bits, a negative one that fits, or anything else as a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Reader {
 public:
  // Nesting deeper than this fails, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips blanks, tabs, line feeds and carriage returns; returns the next
  // byte without consuming it, or nothing at the end.
  std::optional<char> peek_ws();
  void eat() { ++index_; }

  // An error placed after what was consumed, or after the next byte.
  JsonError error_here(std::string message) const;
  JsonError error_peek(std::string message) const;
  // Places an error that was made without a place (line 0) here.
  JsonError placed(JsonError e) const;
  static JsonError unplaced(std::string message) { return JsonError{std::move(message), 0, 0}; }

  // Scalars. Each expects the value's first byte to be next (after white
  // space) and fails with the reader's own syntax texts.
  Result<std::string> string_body();  // after the opening quote
  Result<Number> number();
  Result<void> ident(std::string_view rest);  // "ull" after 'n', ...

  // The error for a value that is not what the caller wanted: consumes a
  // scalar to describe it ("integer `5`"), leaves arrays and objects.
  JsonError invalid_type(std::string_view expected);
  static std::string describe(const Number& n);

  // Skips one value of any kind, checking its syntax.
  Result<void> skip_value();

  // Reads an array or an object whose opening byte is next: body reads the
  // content, then the closing byte is read. An error of the body wins over
  // one of the closing and is placed here when it had no place yet.
  template <class Body>
  Result<void> container(Body&& body) {
    const bool object = peek_ws() == '{';
    if (++depth_ >= kMaxDepth) return std::unexpected(error_peek("recursion limit exceeded"));
    eat();
    Result<void> inner = body();
    --depth_;
    auto end = object ? end_object() : end_array();
    if (!inner) return std::unexpected(placed(std::move(inner.error())));
    return end;
  }

  // Reads an array whose '[' is next, calling each() to read every element.
  template <class Each>
  Result<void> elements(Each&& each) {
    return container([&]() -> Result<void> {
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto e = each(); !e) return e;
      }
    });
  }
  // Reads an object whose '{' is next, calling each(key) to read every value
  // (after its colon). Records that refuse a repeated key before its colon
  // walk their entries themselves.
  template <class Each>
  Result<void> entries(Each&& each) {
    return container([&]() -> Result<void> {
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto e = object_colon(); !e) return e;
        if (auto e = each(std::move(**key)); !e) return e;
      }
    });
  }

  // The next key of an object (after its opening brace), or nothing at '}'.
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> object_colon();
  Result<void> end_object();
  // Whether an array (after its opening bracket) has another element.
  Result<bool> has_next_element(bool& first);
  Result<void> end_array();

  // Only white space may follow the top-level value.
  Result<void> end_document();

 private:
  JsonError error_at(std::size_t index, std::string message) const;
  Result<std::uint32_t> hex_escape();

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace tarnix::base::json
