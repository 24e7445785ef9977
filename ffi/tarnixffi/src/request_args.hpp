// The shell's C arguments as the texts and bytes of pipe messages. A text the
// service could not decode (NULL, or not UTF-8) is refused here: sent, it would
// make the service drop the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnix::ffi {

// The text, or nothing when it is NULL or not valid UTF-8.
std::optional<std::string> text_arg(const char* text);

// The `count` records joined with '|', or nothing when an item is refused, the
// array is missing or the count is negative or the join would not fit a frame.
std::optional<std::string> ping_items(const char* const* items, std::int64_t count);

// The mode byte: 0..255 as it is, anything else 255, which the core reads like
// every mode above 4 (truncating would turn 256 into 0).
std::uint8_t proxy_mode_byte(std::int64_t mode);

}  // namespace tarnix::ffi
