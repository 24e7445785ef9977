// A cursor over a fuzzer's input for targets that take several decisions
// from it (a method, read sizes, a split point) before the bytes under test.
// Past the end every read gives zeros or nothing, so any input is usable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnix::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  std::uint8_t u8() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  // Up to n bytes.
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, remaining());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(remaining()); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The read sizes a stream hands out in turn: each byte of `pattern` gives
// 1 to 128 bytes (below 0x80) or a multiple of 512 bytes (from 0x80 up), so
// both one-byte dribbles and large reads occur. An empty pattern reads
// everything at once.
class ReadSizes {
 public:
  explicit ReadSizes(std::span<const std::uint8_t> pattern) : pattern_(pattern) {}

  std::size_t next(std::size_t available) {
    if (pattern_.empty()) return available;
    const std::uint8_t b = pattern_[i_++ % pattern_.size()];
    const std::size_t size = b < 0x80 ? std::size_t{b} + 1 : (std::size_t{b} - 0x7F) * 512;
    return std::min(size, available);
  }

 private:
  std::span<const std::uint8_t> pattern_;
  std::size_t i_ = 0;
};

}  // namespace tarnix::fuzz
