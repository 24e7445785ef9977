// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with
// implicit rejection. libcrypto 3.0 has no ML-KEM, so this is ours; the
// operations on secret data take the same time whatever the secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnix::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyLen = 1184;
inline constexpr std::size_t kDecapsulationKeyLen = 2400;
inline constexpr std::size_t kCiphertextLen = 1088;
inline constexpr std::size_t kSharedSecretLen = 32;
inline constexpr std::size_t kSeedLen = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeyLen>;
using Ciphertext = std::array<std::uint8_t, kCiphertextLen>;
using SharedSecret = std::array<std::uint8_t, kSharedSecretLen>;

// The decapsulation key; wiped when dropped.
class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = delete;
  DecapsulationKey& operator=(const DecapsulationKey&) = delete;
  DecapsulationKey(DecapsulationKey&& other) noexcept;
  DecapsulationKey& operator=(DecapsulationKey&& other) noexcept;
  ~DecapsulationKey();

  std::span<const std::uint8_t, kDecapsulationKeyLen> bytes() const { return bytes_; }
  std::span<std::uint8_t, kDecapsulationKeyLen> mutable_bytes() { return bytes_; }

 private:
  std::array<std::uint8_t, kDecapsulationKeyLen> bytes_{};
};

struct KeyPair {
  EncapsulationKey encapsulation_key{};
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  Ciphertext ciphertext{};
  SharedSecret shared_secret{};  // the caller wipes it when done
};

// Deterministic key generation from the seeds d and z (ML-KEM.KeyGen_internal).
KeyPair generate_key_pair_from_seeds(std::span<const std::uint8_t, kSeedLen> d,
                                     std::span<const std::uint8_t, kSeedLen> z);
// Key generation with fresh randomness; nothing when the random source fails.
std::optional<KeyPair> generate_key_pair();

// Deterministic encapsulation with the message m (ML-KEM.Encaps_internal).
// Nothing when the key fails the modulus check of FIPS 203 (a coefficient not
// below q).
std::optional<Encapsulation> encapsulate_with_message(
    std::span<const std::uint8_t, kEncapsulationKeyLen> ek,
    std::span<const std::uint8_t, kSeedLen> m);
// Encapsulation with fresh randomness; nothing on a bad key or a failed random
// source.
std::optional<Encapsulation> encapsulate(std::span<const std::uint8_t, kEncapsulationKeyLen> ek);

// Decapsulation with implicit rejection: a ciphertext that does not
// re-encrypt to itself gives the pseudo-random secret J(z || c), in constant
// time, never an error.
SharedSecret decapsulate(const DecapsulationKey& dk,
                         std::span<const std::uint8_t, kCiphertextLen> c);

}  // namespace tarnix::crypto::mlkem768
