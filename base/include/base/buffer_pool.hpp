// Byte buffers lent while data flows. A connection that waits for its peer
// holds none: the copy loop waits for readability before it borrows, and the
// Shadowsocks codec gives its buffers back once they are empty, so an idle
// connection costs its sockets and a few small objects, not tens of KiB.
//
// Blocks come in power-of-two sizes from 4 KiB to 128 KiB and are kept per
// thread for the next borrower (a few of each size), so borrowing costs no
// allocation, zeroing or page fault once traffic runs. Larger requests are
// plain allocations. Under AddressSanitizer nothing is kept, so a use after
// return is reported.
//
// A block's bytes are not cleared: whoever borrows writes before reading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace tarnix::base {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // Borrows a block of at least `size` bytes; size() is `size`.
  explicit PooledBuffer(std::size_t size);
  ~PooledBuffer() { reset(); }
  PooledBuffer(PooledBuffer&& other) noexcept
      : data_(other.data_), size_(other.size_), size_class_(other.size_class_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  // Gives the block back; the buffer is empty afterwards.
  void reset();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  MutableByteSpan span() { return {data_, size_}; }
  ByteSpan span() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int size_class_ = -1;  // -1: a plain allocation
};

}  // namespace tarnix::base
