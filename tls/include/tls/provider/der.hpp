// The little DER the key and signature code needs: wrapping bytes in a tag
// and length, and reading one element at a time. Only single-byte tags and
// definite lengths in their shortest form are accepted.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarnix::tls::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;

// tag, the DER length of first ‖ second, first, second.
base::Bytes wrap(std::uint8_t tag, base::ByteSpan first, base::ByteSpan second = {});

// One element: its tag and its contents.
struct Element {
  std::uint8_t tag = 0;
  base::ByteSpan contents;
  // The whole element: tag, length and contents.
  base::ByteSpan encoding;
};

// Reads elements one after another from a byte string.
class Reader {
 public:
  explicit Reader(base::ByteSpan input) : input_(input) {}

  bool empty() const { return input_.empty(); }
  // The next element, whatever its tag; nothing (and nothing consumed) when
  // it is not well-formed DER.
  std::optional<Element> next();
  // The next element's contents when it has the tag.
  std::optional<base::ByteSpan> expect(std::uint8_t tag);
  // The next element's tag without consuming it.
  std::optional<std::uint8_t> peek_tag() const;

 private:
  base::ByteSpan input_;
};

// The contents of the one element with the tag that makes up all of input.
std::optional<base::ByteSpan> single(base::ByteSpan input, std::uint8_t tag);

}  // namespace tarnix::tls::der
