// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and
// "=" padding: the one encoder and the one strict decoder of the client.
//
// The decoder trims nothing and accepts only:
//  - symbols of the alphabet, then optionally "=" up to the padding the last
//    group needs (the canonical padding, less of it, or none);
//  - a last group of two, three or four symbols (one alone carries no byte);
//  - a last symbol whose bits beyond the final byte are zero.
// Anything else, a blank or a line break included, fails. "" decodes to no
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto {

struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidByte,         // a byte outside the alphabet and not "="
    SymbolAfterPadding,  // an alphabet symbol after "="
    ExcessPadding,       // more "=" than the last group needs
    LoneSymbol,          // a last group of a single symbol
    NonZeroBits,         // the last symbol has bits set beyond the data
  };
  Kind kind;
  std::size_t offset;     // where in the text the fault is
  std::uint8_t byte = 0;  // the offending byte, for the byte kinds

  // For example "invalid byte 0x20 at offset 5". Shown to users after a
  // caller's own prefix.
  std::string text() const;

  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64_encode(base::ByteSpan data);
std::expected<base::Bytes, Base64Error> base64_decode(std::string_view text);

}  // namespace tarnix::crypto
