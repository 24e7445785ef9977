/*
 * Reads JSON piece by piece from a text in memory, with index_ as the shared position; failures
 * come back as a JsonError with line and column. Callers look at the next character with peek_ws()
 * and then call the method that fits it. string_body() and ident() expect the opening character to
 * be consumed already, while number() starts on the number's first character. Objects and arrays
 * are walked with next_key() or has_next_element(), which stop in front of the closing bracket,
 * and are then closed by end_object() or end_array().
 */
#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"

namespace tarnix::base::json {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte holds the top bits and each further byte six more. U+20AC takes the third branch:
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. Surrogates are not checked here; string_body()
// keeps them out.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A double as a person writes it: shortest round-trip digits, never an
// exponent, always with a decimal point ("1.5", "100.0", "-0.0").
std::string float_text(double v) {
  // Fixed notation can be long: 1e308 has 309 digits, and 5e-324 has 324 decimals.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s = ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Moves index_ over whitespace but not over the character returned; nullopt means the text has
// ended.
std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(text_[index_]))
    ++index_;
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

JsonError Reader::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return JsonError{std::move(message), line, column};
}

// Points at the character consumed last.
JsonError Reader::error_here(std::string message) const {
  return error_at(index_, std::move(message));
}

// Points at the next, still unread character by counting it in; at the end of the text there is
// none, so the index is capped.
JsonError Reader::error_peek(std::string message) const {
  return error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

JsonError Reader::placed(JsonError e) const {
  if (e.line != 0) return e;
  return error_here(std::move(e.message));
}

// The caller has consumed the first letter, so "ull" completes null. What follows the word is not
// examined: in "nullx" the x is left for the next call.
Result<void> Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char got = text_[index_++];
    if (got != want) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

Result<std::uint32_t> Reader::hex_escape() {
  if (text_.size() - index_ < 4) {
    // Puts the error at the end of the text rather than at the start of the short escape.
    index_ = text_.size();
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[index_++]);
    if (v < 0) return std::unexpected(error_here("invalid escape"));
    // Each digit shifts in four bits, so 00e9 becomes 0xE9.
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

Result<std::string> Reader::string_body() {
  std::string out;
  for (;;) {
    const std::size_t start = index_;
    while (index_ < text_.size()) {
      // Unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and pass for
      // control characters. The scan lets whole runs of plain text be appended at once.
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(start, index_ - start));
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_++];
    if (c == '"') break;
    if (c != '\\')
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto n1 = hex_escape();
        if (!n1) return std::unexpected(n1.error());
        std::uint32_t cp = *n1;
        // Values from DC00 to DFFF are valid only as the second half of a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (index_ >= text_.size())
              return std::unexpected(error_here("EOF while parsing a string"));
            if (text_[index_] != want)
              return std::unexpected(error_here("unexpected end of hex escape"));
            ++index_;
          }
          auto n2 = hex_escape();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF)
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          // Each half carries ten bits. For D83D and DE00, 0x3D << 10 | 0x200 is 0xF600, and
          // adding 0x10000 gives U+1F600.
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_here("invalid escape"));
    }
  }
  // Raw bytes were copied unchecked, so the finished string is validated once here; an error is
  // therefore placed after the closing quote.
  if (!is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
  return out;
}

// Gives uint64 for integers from zero up, int64 for negative ones, and double for a fraction, an
// exponent or an integer too large for those types. It stops at the first character that cannot
// continue the number and leaves that to the caller.
Result<Number> Reader::number() {
  const std::size_t start = index_;
  bool negative = false;
  if (index_ < text_.size() && text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  // The null character stands for the end of the text; it matches none of the tests below, so they
  // need no bounds checks.
  auto peek = [&]() -> char { return index_ < text_.size() ? text_[index_] : '\0'; };

  if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  const char first = text_[index_++];
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  if (first == '0') {
    // JSON allows no leading zeros: 0 and 0.5 pass, 01 does not.
    if (is_digit(peek())) return std::unexpected(error_peek("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, so significand never wraps. After 1844674407370955161, a 5
      // still fits and gives UINT64_MAX, while a 6 sets overflow. The loop keeps going either way
      // to consume the remaining digits.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return std::unexpected(error_here("invalid number"));
  }
  if (peek() == '.') {
    is_float = true;
    ++index_;
    if (!is_digit(peek())) {
      if (index_ >= text_.size()) return std::unexpected(error_peek("EOF while parsing a value"));
      return std::unexpected(error_peek("invalid number"));
    }
    while (is_digit(peek()))
      ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(text_[index_++])) return std::unexpected(error_here("invalid number"));
    while (is_digit(peek()))
      ++index_;
  }

  if (!is_float && !overflow) {
    if (!negative) return Number{significand};
    // -0 and values below INT64_MIN read as floating point.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1)
      return Number{static_cast<std::int64_t>(0 - significand)};
  }
  // strtod needs a terminated string, hence the copy. It starts at the sign, so negative values
  // and -0 come out right.
  const std::string literal(text_.substr(start, index_ - start));
  const double v = std::strtod(literal.c_str(), nullptr);
  // A literal such as 1e999 is an error, not infinity.
  if (std::isinf(v)) return std::unexpected(error_here("number out of range"));
  return Number{v};
}

std::string Reader::describe(const Number& n) {
  if (auto* u = std::get_if<std::uint64_t>(&n)) return fmt::format("integer `{}`", *u);
  if (auto* i = std::get_if<std::int64_t>(&n)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", float_text(std::get<double>(n)));
}

// Builds the error for a value of the wrong kind. Scalars are read in full, so a malformed one
// reports its own syntax error instead. Arrays and objects are only named, and their contents stay
// unread.
JsonError Reader::invalid_type(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return error_peek("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      eat();
      if (auto r = ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto r = ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = string_body();
      if (!s) return s.error();
      found = "string " + debug_quote(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (*c != '-' && !is_digit(*c)) return error_peek("expected value");
      auto n = number();
      if (!n) return n.error();
      found = describe(*n);
    }
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The caller sets first to true for each object and passes the same variable every time; it is
// cleared at the first key, after which a comma is required. An empty optional means the closing
// brace is next, still unread, for end_object() to take.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>{};
  // A comma before the first key does not enter this branch and fails below as a key that is not a
  // string.
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_peek("expected `,` or `}`"));
  }
  if (!c) return std::unexpected(error_peek("EOF while parsing a value"));
  // Reached with a closing brace only after a comma, since a brace without one has returned above.
  if (*c == '}') return std::unexpected(error_peek("trailing comma"));
  if (*c != '"') return std::unexpected(error_peek("key must be a string"));
  eat();
  auto key = string_body();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>{std::move(*key)};
}

Result<void> Reader::object_colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(error_peek("expected `:`"));
  eat();
  return {};
}

// Also catches a caller that stops before next_key() has reported the end: the leftover comma or
// text is an error.
Result<void> Reader::end_object() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return std::unexpected(error_peek("trailing comma"));
  return std::unexpected(error_peek("trailing characters"));
}

// Follows the same protocol as next_key(). True leaves index_ on the element's first character,
// without checking that a value can start there; false leaves the bracket for end_array().
Result<bool> Reader::has_next_element(bool& first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing a list"));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_peek("expected `,` or `]`"));
  }
  if (!c) return std::unexpected(error_peek("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(error_peek("trailing comma"));
  return true;
}

Result<void> Reader::end_array() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  // Looks past the comma to choose the message: a bracket there makes it a trailing comma, while
  // another element means the array is longer than the caller read.
  if (*c == ',') {
    eat();
    auto next = peek_ws();
    if (next && *next == ']') return std::unexpected(error_peek("trailing comma"));
  }
  return std::unexpected(error_peek("trailing characters"));
}

// Discards a value but still checks it: strings are decoded and numbers converted, so a bad escape
// or an out-of-range number fails here too. Nested values come back to this method through the
// callbacks.
Result<void> Reader::skip_value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(error_peek("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      eat();
      return ident("ull");
    case 't':
      eat();
      return ident("rue");
    case 'f':
      eat();
      return ident("alse");
    case '"': {
      eat();
      auto s = string_body();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[':
      return elements([&] { return skip_value(); });
    case '{':
      return entries([&](std::string) { return skip_value(); });
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(error_peek("expected value"));
  }
}

// Call this after the top-level value; without it, the text "1 2" would be accepted as 1.
Result<void> Reader::end_document() {
  if (peek_ws()) return std::unexpected(error_peek("trailing characters"));
  return {};
}

}  // namespace tarnix::base::json
