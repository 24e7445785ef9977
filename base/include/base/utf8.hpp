// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnix::base {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one
// per maximal ill-formed prefix).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace tarnix::base
