#include "core/outbound/vless/user_id.hpp"

#include <fmt/format.h>

#include <optional>

namespace tarnix::core::vless {

namespace {

constexpr std::size_t kDigits = 32;

std::optional<std::uint8_t> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The pair as the error shows it: the text itself when it is whole
// characters, otherwise its non-ASCII bytes escaped.
std::string shown_pair(std::string_view digits, std::size_t at) {
  const std::string_view pair = digits.substr(at, 2);
  const bool starts_whole = !continuation_byte(pair[0]);
  const bool ends_whole = at + 2 == digits.size() || !continuation_byte(digits[at + 2]);
  if (starts_whole && ends_whole) return std::string(pair);
  std::string out;
  for (const char c : pair) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}

}  // namespace

std::optional<std::uint8_t> decode_hex_pairs(std::string_view pair) {
  if (pair.size() != 2) return std::nullopt;
  std::string_view number = pair;
  if (number[0] == '+') number.remove_prefix(1);
  unsigned value = 0;
  for (const char c : number) {
    const auto digit = digit_value(c);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return static_cast<std::uint8_t>(value);
}

std::expected<UserId, std::string> parse_vless_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text)
    if (c != '-') digits += c;
  if (digits.size() != kDigits)
    return std::unexpected(fmt::format("expected 32 hex chars, got {}", digits.size()));
  UserId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = decode_hex_pairs(std::string_view(digits).substr(2 * i, 2));
    if (!byte)
      return std::unexpected(fmt::format("invalid hex '{}': invalid digit found in string",
                                         shown_pair(digits, 2 * i)));
    id[i] = *byte;
  }
  return id;
}

}  // namespace tarnix::core::vless
