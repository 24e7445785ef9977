#include "probe_response_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "base/white_space.hpp"

namespace tarnix::core::proxy {

namespace {

// Header lines are read as UTF-8 with invalid sequences replaced, then
// trimmed of Unicode white space. Working on the raw bytes gives the same
// answers: a replacement character never equals the ASCII names and values
// looked for, ASCII bytes (":" among them) survive the replacement unchanged,
// and trimming stops at the first byte that is not white space.
std::string_view trim(std::string_view text) {
  return base::trim_white_space(text);
}

bool equals_ascii_nocase(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// An unsigned 64-bit decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

void ProbeResponseHead::status_line(base::ByteSpan line) {
  const std::string_view text = base::as_text(line);
  const std::size_t first = text.find(' ');
  if (first == std::string_view::npos) return;
  // Up to the next space, or to the end with the line end when there is
  // none ("HTTP/1.1 204\r\n" gives "204\r\n", which is not a known status).
  std::string_view code = text.substr(first + 1);
  code = code.substr(0, code.find(' '));
  if (code == "204" || code == "304") body_length_ = 0;
}

bool ProbeResponseHead::header_line(base::ByteSpan line) {
  const std::string_view text = trim(base::as_text(line));
  if (text.empty()) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = trim(text.substr(colon + 1));
  if (equals_ascii_nocase(name, "connection")) {
    if (equals_ascii_nocase(value, "close")) closing_ = true;
  } else if (equals_ascii_nocase(name, "content-length")) {
    body_length_ = parse_length(value);
  }
  return true;
}

}  // namespace tarnix::core::proxy
