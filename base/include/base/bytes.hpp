// Bounds-checked reading and writing of byte strings: the one reader and the
// one writer that every codec of the client uses. A reader step that runs past
// the end fails without consuming anything, so codecs never index raw arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnix::base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::size_t position() const { return pos_; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16_be() { return uint_be<std::uint16_t>(); }
  std::optional<std::uint32_t> u32_be() { return uint_be<std::uint32_t>(); }
  std::optional<std::uint64_t> u64_be() { return uint_be<std::uint64_t>(); }
  std::optional<std::uint16_t> u16_le() { return uint_le<std::uint16_t>(); }
  std::optional<std::uint32_t> u32_le() { return uint_le<std::uint32_t>(); }
  std::optional<std::uint64_t> u64_le() { return uint_le<std::uint64_t>(); }

  // The next n bytes, or nothing when fewer remain.
  std::optional<ByteSpan> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(std::size_t n) { return bytes(n).has_value(); }

  // A sub-reader over a body prefixed by its length (u8 or big-endian u16).
  std::optional<ByteReader> prefixed_u8() {
    auto save = pos_;
    auto n = u8();
    if (!n) return std::nullopt;
    auto body = bytes(*n);
    if (!body) { pos_ = save; return std::nullopt; }
    return ByteReader(*body);
  }
  std::optional<ByteReader> prefixed_u16() {
    auto save = pos_;
    auto n = u16_be();
    if (!n) return std::nullopt;
    auto body = bytes(*n);
    if (!body) { pos_ = save; return std::nullopt; }
    return ByteReader(*body);
  }

 private:
  template <class T>
  std::optional<T> uint_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  std::optional<T> uint_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  ByteSpan data_{};
  std::size_t pos_ = 0;
};

// Appends to a byte vector it owns or borrows. Length prefixes are reserved
// first and filled in when the body is complete.
class ByteWriter {
 public:
  ByteWriter() : out_(&own_) {}
  explicit ByteWriter(Bytes& target) : out_(&target) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void reserve(std::size_t n) { out_->reserve(out_->size() + n); }
  std::size_t size() const { return out_->size(); }
  Bytes& buffer() { return *out_; }
  Bytes take() { return std::move(*out_); }

  void u8(std::uint8_t v) { out_->push_back(v); }
  void u16_be(std::uint16_t v) { uint_be(v); }
  void u32_be(std::uint32_t v) { uint_be(v); }
  void u64_be(std::uint64_t v) { uint_be(v); }
  void u16_le(std::uint16_t v) { uint_le(v); }
  void u32_le(std::uint32_t v) { uint_le(v); }
  void u64_le(std::uint64_t v) { uint_le(v); }
  void bytes(ByteSpan data) { out_->insert(out_->end(), data.begin(), data.end()); }
  void text(std::string_view s) { bytes(as_bytes(s)); }

  // Reserves a big-endian length field of `width` bytes (1, 2, 3 or 4) and
  // returns its offset for finish_prefix.
  std::size_t begin_prefix(std::size_t width) {
    auto at = out_->size();
    out_->resize(at + width);
    return at;
  }
  // Writes the number of bytes written since the field into it. Returns false
  // when the body does not fit the field's width.
  bool finish_prefix(std::size_t at, std::size_t width) {
    std::size_t n = out_->size() - at - width;
    if (width < sizeof(std::size_t) && n >> (8 * width) != 0) return false;
    for (std::size_t i = 0; i < width; ++i)
      (*out_)[at + i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    return true;
  }

 private:
  template <class T>
  void uint_be(T v) {
    for (std::size_t i = sizeof(T); i-- > 0;) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  template <class T>
  void uint_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes own_;
  Bytes* out_;
};

}  // namespace tarnix::base
