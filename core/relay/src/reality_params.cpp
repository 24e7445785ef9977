/*
 * Turns the textual REALITY settings into fixed-size byte fields, or into a parse error that says
 * which setting was wrong. The public key is tried as URL-safe base64 and then as standard base64,
 * the short id is read as hex pairs, and the optional version as three decimal parts. The small
 * decoders return an empty or error result, and parse_reality_params words the message. Sizes are
 * checked before each copy into a fixed array.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/relay/reality_layer.hpp"
#include "crypto/base64.hpp"

// Decoding the REALITY settings: the server's public key, the short id and
// the client version the session id carries.
namespace tarnix::core::relay {

namespace {

std::unexpected<OutboundError> parse_error(std::string text) {
  return std::unexpected(OutboundError::spec_parse_error(std::move(text)));
}

// The URL-safe alphabet without padding, through the strict standard decoder.
std::expected<base::Bytes, crypto::Base64Error> decode_url_safe_unpadded(std::string_view text) {
  std::string mapped(text);
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    char& c = mapped[i];
    const auto byte = static_cast<std::uint8_t>(c);
    // Characters of the standard alphabet are refused before the mapping, or \"+\" and \"-\" would
    // both pass for the same value. The mapping swaps single characters, so offset i holds for the
    // caller's text too.
    if (c == '+' || c == '/' || c == '=')
      return std::unexpected(crypto::Base64Error{crypto::Base64Error::Kind::InvalidByte, i, byte});
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return crypto::base64_decode(mapped);
}

// The standard alphabet with the canonical padding, which the shared decoder
// would let go missing.
std::expected<base::Bytes, std::string> decode_standard_padded(std::string_view text) {
  auto decoded = crypto::base64_decode(text);
  if (!decoded) return std::unexpected(decoded.error().text());
  // A 32-byte key takes 43 characters bare and 44 with its \"=\". The bare form leaves 43 % 4 = 3
  // and is refused here, with the offset being the end of the text.
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("missing padding at offset {}", text.size()));
  return std::move(*decoded);
}

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Two characters as an unsigned number in base 16: digits, or a plus sign
// and one digit.
std::optional<std::uint8_t> hex_pair(std::string_view pair) {
  // \"+7\" gives 7 and \"+f\" gives 15, while \"7+\" fails below. The pair must hold two
  // characters, which the caller's even-length check ensures.
  if (pair[0] == '+') return hex_digit(pair[1]);
  const auto high = hex_digit(pair[0]);
  const auto low = hex_digit(pair[1]);
  if (!high || !low) return std::nullopt;
  // For \"a3\" this is 10 * 16 + 3 = 163. The largest pair, \"ff\", gives 255 and still fits the
  // byte.
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

// A decimal 0-255 with at most one leading plus sign.
std::optional<std::uint8_t> version_component(std::string_view piece) {
  // Only one sign is removed: \"+8\" gives 8, but \"++8\" keeps a sign that the digit test
  // refuses. A lone \"+\" ends up empty and is refused as well.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the sum from wrapping on long input, as it is at most 255 *
    // 10 + 9 = 2559 here. Leading zeros are accepted, so \"007\" gives 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<RealityParams, OutboundError> parse_reality_params(
    std::string_view public_key, std::string_view short_id,
    const std::optional<std::string>& client_version) {
  RealityParams params;

  auto key = decode_url_safe_unpadded(public_key);
  // When both alphabets fail, the message comes from the standard decoder alone. The first error
  // is dropped.
  if (!key) {
    auto standard = decode_standard_padded(public_key);
    if (!standard) return parse_error("reality public_key base64: " + standard.error());
    key = std::move(*standard);
  }
  // Either decoder accepts text of other lengths, so this test is what makes the copy below fill
  // the array exactly.
  if (key->size() != params.public_key.size())
    return parse_error("reality public_key must be 32 bytes");
  std::ranges::copy(*key, params.public_key.begin());

  // An even length means each substr below yields a full pair. An empty short id passes and gives
  // no bytes.
  if (short_id.size() % 2 != 0) {
    return parse_error(
        fmt::format("reality short_id hex: hex string '{}' has an odd length", short_id));
  }
  std::vector<std::uint8_t> id;
  for (std::size_t at = 0; at < short_id.size(); at += 2) {
    const std::string_view pair = short_id.substr(at, 2);
    const auto byte = hex_pair(pair);
    if (!byte) {
      return parse_error(fmt::format(
          "reality short_id hex: invalid hex '{}': invalid digit found in string", pair));
    }
    id.push_back(*byte);
  }
  // Sixteen hex digits give the full 8 bytes, and eighteen would give 9 and overrun the array. A
  // shorter id fills the front only: \"0a1b\" sets two bytes and leaves the others at their
  // initial values.
  if (id.size() > params.short_id.size())
    return parse_error("reality short_id must be at most 8 bytes");
  std::ranges::copy(id, params.short_id.begin());

  if (client_version) {
    const std::string_view text = *client_version;
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      const auto dot = text.find('.', start);
      // On the last piece `dot` is npos, and the oversized count is cut by substr to the end of
      // the text. \"1.8.\" gives \"1\", \"8\" and an empty piece, which passes the count of three
      // but fails as a component.
      pieces.push_back(text.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (pieces.size() != 3) {
      return parse_error(
          fmt::format("reality client_version: expected x.y.z, got '{}'", *client_version));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const auto value = version_component(pieces[i]);
      if (!value) {
        return parse_error(
            fmt::format("reality client_version: invalid version component '{}'", pieces[i]));
      }
      params.client_version[i] = *value;
    }
  }
  return params;
}

}  // namespace tarnix::core::relay
