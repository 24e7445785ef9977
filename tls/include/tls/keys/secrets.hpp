// Fixed-capacity secrets of the key schedules: a secret of hash length
// (SecretBlock, at most 64 bytes) and a record key (AeadKey, at most 32
// bytes). They live inline, so handing one over never leaves a stray heap copy;
// every copy is wiped when it is dropped or overwritten, and comparisons take
// the same time wherever the first difference is.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "tls/fault.hpp"

namespace tarnix::tls {

template <std::size_t Capacity>
class BoundedSecret {
 public:
  static constexpr std::size_t kMaxLen = Capacity;

  BoundedSecret() = default;
  // A longer input is a caller's fault and stops the process.
  explicit BoundedSecret(base::ByteSpan bytes) { assign(bytes); }
  // len zero bytes, to be filled through bytes_mut().
  static BoundedSecret zeroed(std::size_t len) {
    BoundedSecret secret;
    if (len > Capacity) internal_fault("secret longer than its capacity");
    secret.len_ = len;
    return secret;
  }

  BoundedSecret(const BoundedSecret& other) { assign(other.view()); }
  BoundedSecret(BoundedSecret&& other) noexcept : bytes_(other.bytes_), len_(other.len_) {
    other.wipe();
  }
  BoundedSecret& operator=(const BoundedSecret& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  BoundedSecret& operator=(BoundedSecret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      len_ = other.len_;
      other.wipe();
    }
    return *this;
  }
  ~BoundedSecret() { wipe(); }

  base::ByteSpan view() const { return {bytes_.data(), len_}; }
  base::MutableByteSpan bytes_mut() { return {bytes_.data(), len_}; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Overwrites the bytes with zeros and leaves the secret empty.
  void wipe() {
    crypto::wipe(bytes_);
    len_ = 0;
  }

  friend bool operator==(const BoundedSecret& a, const BoundedSecret& b) {
    return crypto::equal_secret(a.view(), b.view());
  }

 private:
  void assign(base::ByteSpan bytes) {
    if (bytes.size() > Capacity) internal_fault("secret longer than its capacity");
    wipe();
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    len_ = bytes.size();
  }

  std::array<std::uint8_t, Capacity> bytes_{};
  std::size_t len_ = 0;
};

// A secret of the suite's hash length (32 or 48 bytes; 64 leaves room for
// SHA-512).
using SecretBlock = BoundedSecret<64>;
// An AEAD record key: 16 or 32 bytes.
using AeadKey = BoundedSecret<32>;

// The per-direction IV of a record key (TLS 1.3, and TLS 1.2
// ChaCha20-Poly1305); TLS 1.2 AES-GCM keeps its 4-byte salt and 8 extra bytes
// in the same shape.
inline constexpr std::size_t kIvLen = 12;
using Iv = std::array<std::uint8_t, kIvLen>;

}  // namespace tarnix::tls
