// SipHash, the keyed 64-bit hash of short inputs, with C compression rounds
// per 8-byte word and D finalisation rounds. SipHash-2-4 is the variant the
// algorithm's authors recommend; SipHash-1-3 is the faster variant that keys
// our pooled-relay entries. The 128-bit key is given as two 64-bit words, k0
// from its first eight bytes and k1 from its last eight, each little-endian.
//
// OpenSSL 3.0 offers SipHash only as a MAC behind a fetched provider
// object; this header-only form avoids the allocation and the failure paths
// for what is a few dozen arithmetic steps.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto {

template <int C, int D>
class SipHasher {
  static_assert(C > 0 && D > 0);

 public:
  constexpr SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575),
        v1_(k1 ^ 0x646f72616e646f6d),
        v2_(k0 ^ 0x6c7967656e657261),
        v3_(k1 ^ 0x7465646279746573) {}

  // Feeding a message in any number of pieces gives the hash of the whole.
  constexpr SipHasher& update(base::ByteSpan bytes) {
    for (std::uint8_t b : bytes)
      absorb(b);
    return *this;
  }
  constexpr SipHasher& update(std::string_view text) {
    for (char c : text)
      absorb(static_cast<std::uint8_t>(c));
    return *this;
  }
  constexpr SipHasher& update(std::uint8_t byte) {
    absorb(byte);
    return *this;
  }

  // The hash of everything fed so far; the hasher is left as it was.
  constexpr std::uint64_t finish() const {
    SipHasher h = *this;
    // The last word carries the remaining 0 to 7 bytes and, in its top
    // byte, the message length modulo 256.
    const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
    h.compress(last);
    h.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i)
      h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  constexpr void absorb(std::uint8_t b) {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }

  constexpr void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i)
      round();
    v0_ ^= m;
  }

  constexpr void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the bytes of the unfinished word, little-endian
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

constexpr std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, base::ByteSpan bytes) {
  return SipHasher13(k0, k1).update(bytes).finish();
}
constexpr std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, base::ByteSpan bytes) {
  return SipHasher24(k0, k1).update(bytes).finish();
}

// The standard hashing of a text: its bytes, then the terminator byte 0xFF.
// No UTF-8 text contains 0xFF, so texts hashed one after another into one
// hasher stay apart ("ab","c" and "a","bc" differ). Both keys are zero, so
// the value is the same in every process and every run: it may key shared
// state, but it is no defence against chosen collisions.
constexpr std::uint64_t hash_text13(std::string_view text) {
  return SipHasher13(0, 0).update(text).update(std::uint8_t{0xff}).finish();
}

}  // namespace tarnix::crypto
