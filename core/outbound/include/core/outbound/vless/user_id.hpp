// The VLESS user id: 16 bytes written in the settings as 32 hexadecimal
// digits, with dashes anywhere (the usual 8-4-4-4-12 grouping or none). The
// outbound record keeps the text as configured; it is read at every connect,
// so a bad id shows when a connection is opened, not when settings load.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::core::vless {

using UserId = std::array<std::uint8_t, 16>;

// Drops every '-', then reads the remaining 32 bytes as 16 pairs, first pair
// first. A pair is one unsigned base-16 number of at most two digits (0-9,
// a-f, A-F; a '+' and one digit read as that digit). Failures, as texts:
//   not 32 bytes once the dashes are gone   "expected 32 hex chars, got {len}"
//   a pair that is no such number           "invalid hex '{pair}': invalid digit found in string"
// A pair cut through a multi-byte character shows its bytes as \xNN.
std::expected<UserId, std::string> parse_vless_uuid(std::string_view text);

// One pair of parse_vless_uuid: the byte, or nothing when it does not read.
std::optional<std::uint8_t> decode_hex_pairs(std::string_view pair);

}  // namespace tarnix::core::vless
