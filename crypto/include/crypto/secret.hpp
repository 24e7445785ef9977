// Buffers that hold secrets (keys, tokens, decrypted texts): wiped with
// OPENSSL_cleanse before their memory goes back, compared in constant time.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/bytes.hpp"

namespace tarnix::crypto {

// Overwrites the bytes in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
inline void wipe(base::MutableByteSpan bytes) {
  wipe(bytes.data(), bytes.size());
}
// Overwrites the content, then empties the container.
void wipe(std::string& text);
void wipe(base::Bytes& bytes);

// Equality that takes the same time wherever the first difference is. The
// lengths are not secret and are compared first.
bool equal_secret(base::ByteSpan a, base::ByteSpan b);

// A byte string that is wiped when it is dropped or overwritten. Copies are
// independent and wiped in their turn.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(base::ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(bytes_); }

  base::ByteSpan view() const { return bytes_; }
  std::string_view text() const { return base::as_text(bytes_); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return equal_secret(a.bytes_, b.bytes_);
  }

 private:
  base::Bytes bytes_;
};

}  // namespace tarnix::crypto
