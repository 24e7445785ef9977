/*
 * Writes and reads DER elements, each a tag, a length and contents. wrap() emits the shortest
 * length form, and Reader accepts no other, consuming one element at a time from the front. A
 * failed read leaves the reader's position unchanged.
 */
#include "tls/provider/der.hpp"

#include <cstddef>

namespace tarnix::tls::der {

base::Bytes wrap(std::uint8_t tag, base::ByteSpan first, base::ByteSpan second) {
  const std::size_t len = first.size() + second.size();
  base::Bytes out;
  // Ten covers the tag, the length's leading byte and up to eight length bytes.
  out.reserve(len + 10);
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    // Long form: 300 is 0x012C, so n becomes 2 and the bytes written are 82 01 2C.
    std::uint8_t n = 0;
    for (std::size_t rest = len; rest != 0; rest >>= 8)
      ++n;
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::optional<Element> Reader::next() {
  if (input_.size() < 2) return std::nullopt;
  const std::uint8_t tag = input_[0];
  // Multi-byte tags (low five bits all set) never occur in what we read.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t len = input_[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    // 0x80 is the indefinite form, which DER forbids; four length bytes are plenty.
    if (n == 0 || n > 4 || input_.size() < 2 + n) return std::nullopt;
    if (input_[2] == 0) return std::nullopt;  // not the shortest form
    // For 82 01 2C the length goes 0x01, then 0x012C, which is 300, and the header is 4 bytes.
    len = 0;
    for (std::size_t i = 0; i < n; ++i)
      len = (len << 8) | input_[2 + i];
    if (len < 0x80) return std::nullopt;  // would fit the short form
    header += n;
  }
  // The header is known to fit, so the subtraction cannot wrap, whereas header + len could where
  // size_t has 32 bits.
  if (input_.size() - header < len) return std::nullopt;
  // Both spans are views into the input, which must outlive them.
  Element element{tag, input_.subspan(header, len), input_.first(header + len)};
  input_ = input_.subspan(header + len);
  return element;
}

std::optional<base::ByteSpan> Reader::expect(std::uint8_t tag) {
  auto tag_now = peek_tag();
  if (!tag_now || *tag_now != tag) return std::nullopt;
  auto element = next();
  if (!element) return std::nullopt;
  return element->contents;
}

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (input_.empty()) return std::nullopt;
  return input_[0];
}

std::optional<base::ByteSpan> single(base::ByteSpan input, std::uint8_t tag) {
  Reader reader(input);
  auto contents = reader.expect(tag);
  // Bytes left after the element make the whole input invalid.
  if (!contents || !reader.empty()) return std::nullopt;
  return contents;
}

}  // namespace tarnix::tls::der
