/*
 * Converts bytes to base64 text and back, using the standard alphabet with + and /. The decoder
 * makes two passes: the first checks symbols, padding and unused bits, and reports the kind and
 * offset of the first problem it meets; the second collects 6-bit values into bytes. Both
 * directions share one alphabet, from which the decoder's lookup table is built at compile time.
 */
#include "crypto/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tarnix::crypto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotSymbol = -1;

// Maps 'A' to 0 and so on up to '/' at 63. '=' stays kNotSymbol, so the decoder has to test for it
// before consulting the table.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  v.fill(kNotSymbol);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    v[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

// The cast keeps bytes above 0x7F from becoming negative table indexes where char is signed.
std::uint8_t at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

}  // namespace

std::string Base64Error::text() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("invalid byte 0x{:02x} at offset {}", byte, offset);
    case Kind::SymbolAfterPadding:
      return fmt::format("symbol 0x{:02x} after padding at offset {}", byte, offset);
    case Kind::ExcessPadding:
      return fmt::format("excess padding at offset {}", offset);
    case Kind::LoneSymbol:
      return fmt::format("lone final symbol at offset {}", offset);
    case Kind::NonZeroBits:
      return fmt::format("non-zero unused bits in the last symbol at offset {}", offset);
  }
  return "invalid base64";
}

std::string base64_encode(base::ByteSpan data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The single byte 0x4D gives 0x4D0000, whose top two 6-bit groups are 19 and 16, so the text
    // is "TQ==".
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<base::Bytes, Base64Error> base64_decode(std::string_view text) {
  using Kind = Base64Error::Kind;
  // The whole text is checked before anything is decoded, so a failure
  // leaves no partly decoded buffer behind.
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    if (kValues[at(text, symbols)] == kNotSymbol)
      return std::unexpected(Base64Error{Kind::InvalidByte, symbols, at(text, symbols)});
    ++symbols;
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    const Kind kind =
        kValues[at(text, i)] == kNotSymbol ? Kind::InvalidByte : Kind::SymbolAfterPadding;
    return std::unexpected(Base64Error{kind, i, at(text, i)});
  }
  const std::size_t tail = symbols % 4;
  // One leftover symbol holds only 6 bits, too few for a byte: five symbols fail at offset 4.
  if (tail == 1) return std::unexpected(Base64Error{Kind::LoneSymbol, symbols - 1});
  const std::size_t needed = tail == 0 ? 0 : 4 - tail;
  // Only surplus padding is refused, so "TQ", "TQ=" and "TQ==" all decode alike. "TWFu=" needs
  // none and fails at offset 4.
  if (text.size() - symbols > needed)
    return std::unexpected(Base64Error{Kind::ExcessPadding, symbols + needed});
  // Two trailing symbols carry one byte (4 spare bits), three carry two (2).
  const std::uint8_t spare_mask = tail == 2 ? 0x0F : tail == 3 ? 0x03 : 0;
  // Each byte string thus has one accepted symbol sequence: "TR==" fails because R is 17 and its
  // low four bits are not zero.
  if (tail != 0 && (kValues[at(text, symbols - 1)] & spare_mask) != 0)
    return std::unexpected(Base64Error{Kind::NonZeroBits, symbols - 1, at(text, symbols - 1)});

  base::Bytes out;
  out.reserve(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kValues[at(text, i)]);
    bits += 6;
    // For "TQ", 19 and 16 combine to 1232 in 12 bits; shifting out 4 gives 77. The mask then drops
    // the emitted bits, so acc never holds more than 12.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace tarnix::crypto
