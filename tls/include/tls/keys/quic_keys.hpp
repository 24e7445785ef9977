// QUIC packet protection from TLS secrets (RFC 9001 section 5, RFC 9369 for
// QUIC version 2): initial secrets from the client's destination connection
// id, packet keys and IVs, header-protection keys, the packet AEAD with its
// nonce and usage limits, header protection, and key updates.
//
// The QUIC transport owns every key made here and applies the limits itself;
// the TLS client only hands it secrets (the QUIC slots of TlsCommonState).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/keys/record_protection.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/provider/crypto_provider.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {

// Version 1 and the last draft before it share labels; version 2 has its own.
enum class QuicVersion : std::uint8_t { PreRfc, V1, V2 };

inline constexpr std::size_t kQuicTagLen = 16;
inline constexpr std::size_t kQuicSampleLen = 16;
inline constexpr std::size_t kQuicMaxConnectionIdLen = 20;

using QuicTag = std::array<std::uint8_t, kQuicTagLen>;
// The five bytes that header protection XORs into the first byte and the
// packet number.
using QuicHeaderMask = std::array<std::uint8_t, 5>;

namespace detail {
class QuicAeadContext;
class QuicMaskContext;
}  // namespace detail

// The AEAD of one direction's packets, with its 12-byte IV and the limits the
// transport must keep (RFC 9001 6.6). The nonce is the IV XOR the packet
// number (8 bytes big-endian, in the last 8 bytes); the path forms put the
// 32-bit path id in the 4 bytes before it.
class QuicPacketKey {
 public:
  QuicPacketKey(QuicPacketKey&&) noexcept;
  QuicPacketKey& operator=(QuicPacketKey&&) noexcept;
  ~QuicPacketKey();

  // Seals the payload in place with the header as additional data and hands
  // back the tag. A payload longer than the AEAD takes: EncryptError.
  std::expected<QuicTag, TlsError> encrypt_in_place(std::uint64_t packet_number,
                                                    base::ByteSpan header,
                                                    base::MutableByteSpan payload);
  std::expected<QuicTag, TlsError> encrypt_in_place_for_path(std::uint32_t path_id,
                                                             std::uint64_t packet_number,
                                                             base::ByteSpan header,
                                                             base::MutableByteSpan payload);
  // Opens a payload that ends with its tag, in place; the plaintext is the
  // first size - 16 bytes of the same buffer. Too short, too long or not
  // authentic: DecryptError.
  std::expected<base::MutableByteSpan, TlsError> decrypt_in_place(std::uint64_t packet_number,
                                                                  base::ByteSpan header,
                                                                  base::MutableByteSpan payload);
  std::expected<base::MutableByteSpan, TlsError> decrypt_in_place_for_path(
      std::uint32_t path_id, std::uint64_t packet_number, base::ByteSpan header,
      base::MutableByteSpan payload);

  std::size_t tag_len() const { return kQuicTagLen; }
  // Packets one key may seal, and packets that may fail to open under it,
  // before the transport must update keys or close.
  std::uint64_t confidentiality_limit() const { return confidentiality_limit_; }
  std::uint64_t integrity_limit() const { return integrity_limit_; }

 private:
  friend class QuicKeyAlgorithm;
  QuicPacketKey(std::unique_ptr<detail::QuicAeadContext> aead, const Iv& iv,
                std::uint64_t max_input_len, std::uint64_t confidentiality_limit,
                std::uint64_t integrity_limit);
  Iv nonce(std::uint32_t path_id, std::uint64_t packet_number) const;
  std::expected<QuicTag, TlsError> seal(const Iv& nonce, base::ByteSpan header,
                                        base::MutableByteSpan payload);
  std::expected<base::MutableByteSpan, TlsError> open(const Iv& nonce, base::ByteSpan header,
                                                      base::MutableByteSpan payload);

  std::unique_ptr<detail::QuicAeadContext> aead_;
  Iv iv_{};
  std::uint64_t max_input_len_;
  std::uint64_t confidentiality_limit_;
  std::uint64_t integrity_limit_;
};

// Header protection of one direction: AES on one block, or the ChaCha20
// keystream, over a 16-byte sample of the protected payload.
class QuicHeaderKey {
 public:
  QuicHeaderKey(QuicHeaderKey&&) noexcept;
  QuicHeaderKey& operator=(QuicHeaderKey&&) noexcept;
  ~QuicHeaderKey();

  // Masks the first byte (its low 4 bits under a long header, 5 under a
  // short one) and as many packet-number bytes as the first byte's length
  // bits say, read before masking. A sample that is not 16 bytes, or more
  // than 4 packet-number bytes, fail before anything changes.
  std::expected<void, TlsError> encrypt_in_place(base::ByteSpan sample, std::uint8_t& first,
                                                 base::MutableByteSpan packet_number);
  // The reverse: the length bits are read after unmasking the first byte.
  std::expected<void, TlsError> decrypt_in_place(base::ByteSpan sample, std::uint8_t& first,
                                                 base::MutableByteSpan packet_number);
  // The raw mask, for transports that apply it themselves.
  std::expected<QuicHeaderMask, TlsError> mask(base::ByteSpan sample);

  std::size_t sample_len() const { return kQuicSampleLen; }

 private:
  friend class QuicKeyAlgorithm;
  explicit QuicHeaderKey(std::unique_ptr<detail::QuicMaskContext> context);
  std::expected<void, TlsError> apply(base::ByteSpan sample, std::uint8_t& first,
                                      base::MutableByteSpan packet_number, bool protecting);

  std::unique_ptr<detail::QuicMaskContext> context_;
};

// The QUIC keys of a TLS 1.3 suite: packet AEAD, header cipher and limits.
// One static object per cipher and provider.
class QuicKeyAlgorithm {
 public:
  constexpr QuicKeyAlgorithm(AeadCipher cipher, std::uint64_t max_input_len,
                             std::uint64_t confidentiality_limit, std::uint64_t integrity_limit)
      : cipher_(cipher),
        max_input_len_(max_input_len),
        confidentiality_limit_(confidentiality_limit),
        integrity_limit_(integrity_limit) {}

  // The key must be aead_key_len() bytes (a caller's fault otherwise); it is
  // wiped once the cipher holds it.
  QuicPacketKey packet_key(AeadKey key, const Iv& iv) const;
  QuicHeaderKey header_protection_key(AeadKey key) const;
  std::size_t aead_key_len() const { return cipher_ == AeadCipher::Aes128Gcm ? 16 : 32; }
  bool fips() const { return false; }

  AeadCipher cipher() const { return cipher_; }
  std::uint64_t confidentiality_limit() const { return confidentiality_limit_; }
  std::uint64_t integrity_limit() const { return integrity_limit_; }

 private:
  AeadCipher cipher_;
  // The largest payload the AEAD seals or opens (its tag not counted).
  std::uint64_t max_input_len_;
  std::uint64_t confidentiality_limit_;
  std::uint64_t integrity_limit_;
};

// AES-GCM takes 2^32 - 2 blocks of 16 bytes, ChaCha20-Poly1305 2^32 - 1
// blocks of 64 bytes.
inline constexpr std::uint64_t kAesGcmMaxInputLen = ((std::uint64_t{1} << 32) - 2) * 16;
inline constexpr std::uint64_t kChaCha20Poly1305MaxInputLen = ((std::uint64_t{1} << 32) - 1) * 64;
inline constexpr std::uint64_t kQuicAesGcmConfidentialityLimit = std::uint64_t{1} << 23;
inline constexpr std::uint64_t kQuicAesGcmIntegrityLimit = std::uint64_t{1} << 52;
inline constexpr std::uint64_t kQuicChaChaConfidentialityLimit = ~std::uint64_t{0};
inline constexpr std::uint64_t kQuicChaChaIntegrityLimit = std::uint64_t{1} << 36;

// The default provider's algorithms and the aws-lc provider's; on this
// library both seal through the same primitive.
inline constexpr QuicKeyAlgorithm kQuicAes128Gcm{AeadCipher::Aes128Gcm, kAesGcmMaxInputLen,
                                                 kQuicAesGcmConfidentialityLimit,
                                                 kQuicAesGcmIntegrityLimit};
inline constexpr QuicKeyAlgorithm kQuicAes256Gcm{AeadCipher::Aes256Gcm, kAesGcmMaxInputLen,
                                                 kQuicAesGcmConfidentialityLimit,
                                                 kQuicAesGcmIntegrityLimit};
inline constexpr QuicKeyAlgorithm kQuicChaCha20Poly1305{
    AeadCipher::ChaCha20Poly1305, kChaCha20Poly1305MaxInputLen, kQuicChaChaConfidentialityLimit,
    kQuicChaChaIntegrityLimit};
inline constexpr QuicKeyAlgorithm kAwsLcQuicAes128Gcm{AeadCipher::Aes128Gcm, kAesGcmMaxInputLen,
                                                      kQuicAesGcmConfidentialityLimit,
                                                      kQuicAesGcmIntegrityLimit};
inline constexpr QuicKeyAlgorithm kAwsLcQuicAes256Gcm{AeadCipher::Aes256Gcm, kAesGcmMaxInputLen,
                                                      kQuicAesGcmConfidentialityLimit,
                                                      kQuicAesGcmIntegrityLimit};
inline constexpr QuicKeyAlgorithm kAwsLcQuicChaCha20Poly1305{
    AeadCipher::ChaCha20Poly1305, kChaCha20Poly1305MaxInputLen, kQuicChaChaConfidentialityLimit,
    kQuicChaChaIntegrityLimit};

// The keys of one direction.
struct QuicDirectionKeys {
  QuicHeaderKey header;
  QuicPacketKey packet;
};

// The keys of one encryption level: local seals what we send, remote opens
// what the peer sends (for a client: client secret local, server remote).
struct QuicLevelKeys {
  QuicDirectionKeys local;
  QuicDirectionKeys remote;
};

// Packet keys of one key-update generation; header keys never change.
struct QuicPacketKeySet {
  QuicPacketKey local;
  QuicPacketKey remote;
};

// The secrets of one level with what is needed to turn them into keys; for
// 1-RTT it is kept to make each next generation.
struct QuicSecrets {
  SecretBlock client;
  SecretBlock server;
  const Tls13CipherSuite* suite = nullptr;
  const QuicKeyAlgorithm* quic = nullptr;
  Side side = Side::Client;
  QuicVersion version = QuicVersion::V1;

  const SecretBlock& local() const { return side == Side::Client ? client : server; }
  const SecretBlock& remote() const { return side == Side::Client ? server : client; }
  // Both secrets become Expand-Label(secret, "quic ku" or "quicv2 ku");
  // the old ones are wiped.
  void advance();
};

// The secrets the TLS handshake left in a QUIC slot, for this version; the
// slot is emptied. The suite must carry a QUIC key algorithm.
QuicSecrets quic_secrets_from(QuicEpochSecrets&& epoch, Side side, QuicVersion version);

// Initial keys (RFC 9001 5.2, RFC 9369 3.3.1) from the client's destination
// connection id (at most 20 bytes) under the initial suite's HKDF and QUIC
// algorithm (TLS_AES_128_GCM_SHA256 for every version so far).
QuicLevelKeys quic_initial_keys(QuicVersion version, Side side, base::ByteSpan connection_id,
                                const Tls13CipherSuite& initial_suite);

// Header and packet key of one direction from its traffic secret.
QuicDirectionKeys quic_keys_from_secret(const Tls13CipherSuite& suite,
                                        const QuicKeyAlgorithm& algorithm,
                                        const SecretBlock& secret, QuicVersion version);

// Both directions' keys of the current secrets.
QuicLevelKeys quic_level_keys(const QuicSecrets& secrets);

// Key update (RFC 9001 6): the packet keys of the current secrets, after
// which both secrets advance one generation.
QuicPacketKeySet quic_next_packet_keys(QuicSecrets& secrets);

// The labels of a version, without the "tls13 " prefix.
struct QuicLabels {
  std::string_view key;
  std::string_view iv;
  std::string_view hp;
  std::string_view ku;
};
QuicLabels quic_labels(QuicVersion version);

}  // namespace tarnix::tls
