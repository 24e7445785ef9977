#include "base/white_space.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnix::base {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at the start of `text`; nothing for a malformed or
// cut-off sequence. Overlong forms are not rejected: they decode to values
// that are no white space of more than one byte anyway.
std::optional<CodePoint> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return CodePoint{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  return CodePoint{value, length};
}

// The code point that ends `text`: the last lead byte within four bytes of
// the end must start a sequence that reaches exactly the end.
std::optional<CodePoint> decode_last(std::string_view text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<std::uint8_t>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    auto point = decode_first(text.substr(text.size() - back));
    if (!point || point->length != back) return std::nullopt;
    return point;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (true) {
    auto point = decode_first(text);
    if (!point || !is_white_space(point->value)) break;
    text.remove_prefix(point->length);
  }
  while (true) {
    auto point = decode_last(text);
    if (!point || !is_white_space(point->value)) break;
    text.remove_suffix(point->length);
  }
  return text;
}

}  // namespace tarnix::base
