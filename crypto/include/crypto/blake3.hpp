// BLAKE3: the hash, the keyed hash and the key derivation, with output of any
// length. Portable code, used for key derivation and short inputs (session
// subkeys, identity headers), not for bulk data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace tarnix::crypto {

inline constexpr std::size_t kBlake3OutSize = 32;
inline constexpr std::size_t kBlake3KeySize = 32;

// Incremental hasher. Its state holds key material in the keyed and
// derive-key modes and is wiped on destruction.
class Blake3 {
 public:
  // The plain hash.
  Blake3();
  static Blake3 keyed(std::span<const std::uint8_t, kBlake3KeySize> key);
  // The key derivation: the context is hashed on its own into a context key,
  // then the key material is fed with update().
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  void update(base::ByteSpan data);
  // Fills out with the first out.size() bytes of the output stream; a
  // shorter output is a prefix of a longer one. The hasher stays usable:
  // more updates continue the same input.
  void finalize(base::MutableByteSpan out) const;

 private:
  using Words = std::array<std::uint32_t, 8>;
  Blake3(const Words& key, std::uint32_t flags);
  void add_chunk_cv(const Words& cv, std::uint64_t total_chunks);

  Words key_;
  std::uint32_t flags_;
  // The chunk being filled.
  Words chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_len_ = 0;
  std::size_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of the number of
  // completed chunks (at most 54 levels for inputs below 2^64 bytes).
  std::array<Words, 54> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// One-shot helpers.
std::array<std::uint8_t, kBlake3OutSize> blake3(base::ByteSpan data);
void blake3_derive_key(std::string_view context, base::ByteSpan material,
                       base::MutableByteSpan out);

}  // namespace tarnix::crypto
