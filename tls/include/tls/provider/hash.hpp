// The hashes of the cipher suites (SHA-256 and SHA-384): a running hash
// context that can be forked, and the suite's hash provider that starts one.
// The handshake transcript and every provider use this one wrapper.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"

struct evp_md_ctx_st;

namespace tarnix::tls {

using base::ByteSpan;

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

// 32 or 48.
std::size_t hash_output_len(HashAlgorithm algorithm);

// A digest of at most 64 bytes.
class HashOutput {
 public:
  static constexpr std::size_t kMaxLen = 64;

  HashOutput() = default;
  HashOutput(const std::uint8_t* bytes, std::size_t len);

  ByteSpan view() const { return ByteSpan(bytes_.data(), len_); }
  std::size_t size() const { return len_; }

  friend bool operator==(const HashOutput& a, const HashOutput& b) {
    return std::ranges::equal(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, kMaxLen> bytes_{};
  std::size_t len_ = 0;
};

// A running hash. Copying it forks the state, so a hash can be taken over a
// prefix and continued.
class HashContext {
 public:
  explicit HashContext(HashAlgorithm algorithm);
  HashContext(const HashContext& other);
  HashContext& operator=(const HashContext& other);
  HashContext(HashContext&&) noexcept = default;
  HashContext& operator=(HashContext&&) noexcept = default;
  ~HashContext();

  HashAlgorithm algorithm() const { return algorithm_; }
  void update(ByteSpan bytes);
  // The hash of everything fed so far; the context goes on (a fork, finished).
  HashOutput current() const;
  // An independent copy of the state.
  HashContext fork() const { return *this; }
  // The hash of everything fed so far; the context is used up.
  HashOutput finish() &&;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };

  HashAlgorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The hash of a suite. One static object per hash, shared by every provider:
// both providers compute SHA-2 through the same library here, and neither
// runs in a FIPS mode.
class HashProvider {
 public:
  constexpr explicit HashProvider(HashAlgorithm algorithm) : algorithm_(algorithm) {}

  HashContext start() const { return HashContext(algorithm_); }
  HashOutput hash(ByteSpan bytes) const;
  std::size_t output_len() const { return hash_output_len(algorithm_); }
  HashAlgorithm algorithm() const { return algorithm_; }
  bool fips() const { return false; }

 private:
  HashAlgorithm algorithm_;
};

inline constexpr HashProvider kSha256Hash{HashAlgorithm::Sha256};
inline constexpr HashProvider kSha384Hash{HashAlgorithm::Sha384};

}  // namespace tarnix::tls
