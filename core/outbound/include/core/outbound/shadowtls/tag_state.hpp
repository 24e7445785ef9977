// An HMAC-SHA1 computation that stays open: bytes are fed as they pass, and a
// tag is read from a copy at any point, so that later bytes keep extending the
// same computation. ShadowTLS authenticates its records with the first 4
// bytes of such running HMACs, keyed with the shared password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"

namespace tarnix::core::shadowtls {

inline constexpr std::size_t kTagLen = 4;
using Tag = std::array<std::uint8_t, kTagLen>;

class TagState {
 public:
  // HMAC-SHA1 under `key`, nothing fed yet.
  explicit TagState(base::ByteSpan key);
  TagState(const TagState& other);
  TagState& operator=(const TagState& other);
  TagState(TagState&&) noexcept = default;
  TagState& operator=(TagState&&) noexcept = default;
  ~TagState();

  void feed(base::ByteSpan bytes);
  // The HMAC of everything fed so far; the state stays open.
  std::array<std::uint8_t, 20> digest() const;
  // The first 4 bytes of digest().
  Tag tag() const;

 private:
  struct Deleter {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Deleter> ctx_;
};

}  // namespace tarnix::core::shadowtls
