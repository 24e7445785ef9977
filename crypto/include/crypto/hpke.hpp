// Hybrid public key encryption (RFC 9180), base mode, sender and receiver
// side, for the suites Encrypted Client Hello uses: the KEMs DHKEM(X25519,
// HKDF-SHA256) and DHKEM(P-256, HKDF-SHA256), the KDFs HKDF-SHA256/384/512
// and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. The
// export-only AEAD and every other identifier are refused when a context is
// set up.
//
// A context numbers its seals (or opens) from 0; each one uses the next
// sequence number, so the two sides must seal and open in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.hpp"
#include "crypto/aead.hpp"
#include "crypto/secret.hpp"

namespace tarnix::crypto {

// The registry values, so that a suite read from the wire converts by value.
enum class HpkeKem : std::uint16_t { P256HkdfSha256 = 0x0010, X25519HkdfSha256 = 0x0020 };
enum class HpkeKdf : std::uint16_t {
  HkdfSha256 = 0x0001,
  HkdfSha384 = 0x0002,
  HkdfSha512 = 0x0003
};
enum class HpkeAead : std::uint16_t {
  Aes128Gcm = 0x0001,
  Aes256Gcm = 0x0002,
  ChaCha20Poly1305 = 0x0003,
  ExportOnly = 0xFFFF,
};

struct HpkeSuite {
  HpkeKem kem{};
  HpkeKdf kdf{};
  HpkeAead aead{};
  friend bool operator==(const HpkeSuite&, const HpkeSuite&) = default;
};

enum class HpkeError : std::uint8_t {
  UnsupportedSuite,  // an identifier outside the lists above, or the export-only AEAD
  InvalidKey,        // a key or enc that does not decode, or an all-zero agreement
  MessageLimit,      // the context's sequence numbers are used up
  Authentication,    // open: the tag does not match
  RandomFailure,     // no ephemeral key could be generated
};

// Whether every identifier of the suite is one this module implements and the
// AEAD can seal (the export-only AEAD cannot).
bool hpke_suite_supported(const HpkeSuite& suite);
// The length of an encapsulated key (and a public key) of the KEM: 32 or 65.
std::size_t hpke_enc_size(HpkeKem kem);

// A KEM key pair: the private key as the KEM serialises it (32 bytes for both
// KEMs) and the public key (32 bytes, or an uncompressed 65-byte P-256 point).
struct HpkeKeyPair {
  SecretBytes private_key;
  base::Bytes public_key;
};

// DeriveKeyPair of the KEM from input keying material (at least as long as a
// private key).
std::expected<HpkeKeyPair, HpkeError> hpke_derive_key_pair(HpkeKem kem, base::ByteSpan ikm);
std::expected<HpkeKeyPair, HpkeError> hpke_generate_key_pair(HpkeKem kem);

// An encryption context of one side: the AEAD under the schedule's key, the
// base nonce and the next sequence number.
class HpkeContext {
 public:
  HpkeContext(HpkeContext&&) noexcept = default;
  HpkeContext& operator=(HpkeContext&&) noexcept = default;
  ~HpkeContext();

  // The ciphertext with its tag appended (plaintext.size() + 16 bytes).
  std::expected<base::Bytes, HpkeError> seal(base::ByteSpan aad, base::ByteSpan plaintext);
  std::expected<base::Bytes, HpkeError> open(base::ByteSpan aad, base::ByteSpan ciphertext);

  std::uint64_t sequence() const { return sequence_; }

 private:
  friend struct HpkeContextAccess;
  HpkeContext(Aead aead, const std::array<std::uint8_t, 12>& base_nonce)
      : aead_(std::move(aead)), base_nonce_(base_nonce) {}
  std::expected<std::array<std::uint8_t, 12>, HpkeError> next_nonce();

  Aead aead_;
  std::array<std::uint8_t, 12> base_nonce_{};
  std::uint64_t sequence_ = 0;
};

struct HpkeSenderContext {
  base::Bytes enc;
  HpkeContext context;
};

// SetupBaseS with a fresh ephemeral key.
std::expected<HpkeSenderContext, HpkeError> hpke_setup_base_sender(const HpkeSuite& suite,
                                                                   base::ByteSpan recipient_public,
                                                                   base::ByteSpan info);
// SetupBaseS with the ephemeral key given (known-answer tests).
std::expected<HpkeSenderContext, HpkeError> hpke_setup_base_sender_with_ephemeral(
    const HpkeSuite& suite, base::ByteSpan recipient_public, base::ByteSpan info,
    const HpkeKeyPair& ephemeral);
// SetupBaseR.
std::expected<HpkeContext, HpkeError> hpke_setup_base_receiver(const HpkeSuite& suite,
                                                               base::ByteSpan enc,
                                                               base::ByteSpan recipient_private,
                                                               base::ByteSpan info);

}  // namespace tarnix::crypto
