/*
 * Checks the shell's raw arguments and copies them into owned values, refusing a bad text but
 * mapping an out-of-range mode to 255.
 */
#include "request_args.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "ffi/pipe_codec.hpp"

namespace tarnix::ffi {

std::optional<std::string> text_arg(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text, std::strlen(text));
  if (!base::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> ping_items(const char* const* items, std::int64_t count) {
  if (count < 0 || (count > 0 && items == nullptr)) return std::nullopt;
  std::string joined;
  for (std::int64_t i = 0; i < count; ++i) {
    auto item = text_arg(items[i]);
    if (!item) return std::nullopt;
    // The separator goes before every record but the first, so "a" and "b c" give "a|b c".
    if (i > 0) joined += '|';
    joined += *item;
    // Stops early on a count that does not match the array.
    if (joined.size() > kFrameLimit) return std::nullopt;
  }
  // A count of 0 gives an empty text, not a refusal, even when the array is NULL.
  return joined;
}

std::uint8_t proxy_mode_byte(std::int64_t mode) {
  if (mode < 0 || mode > 255) return 255;
  return static_cast<std::uint8_t>(mode);
}

}  // namespace tarnix::ffi
