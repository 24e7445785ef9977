// Byte strings written as hex or text in test tables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::test {

// "05 01 00" or "050100": pairs of hex digits, blanks ignored.
inline base::Bytes hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  base::Bytes out;
  // The first digit of an unfinished pair, or -1 between pairs; digit() is never negative, so the
  // sign is enough to tell.
  int high = -1;
  for (char c : text) {
    // Only the space character is skipped, even inside a pair; a tab or newline throws in digit().
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      // For "a5" this is 10 << 4 | 5, or 165.
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  // "050" ends with a digit still pending and throws; empty text gives no bytes.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Copies the characters, so the result may outlive text.
inline base::Bytes text_bytes(std::string_view text) {
  auto span = base::as_bytes(text);
  return base::Bytes(span.begin(), span.end());
}

// "05 01 00", or "050100" without the separator.
inline std::string to_hex(base::ByteSpan bytes, std::string_view separator = " ") {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += separator;
    out += fmt::format("{:02x}", b);
  }
  return out;
}

}  // namespace tarnix::test
