// Record protection: the objects that turn a key and IV into the record
// layer's sealing and opening halves, for TLS 1.3 (RFC 8446 5.2-5.3) and for
// the TLS 1.2 AEAD suites (AES-GCM as RFC 5288, ChaCha20-Poly1305 as RFC
// 7905). One static object per cipher and provider; the objects they make own
// one libcrypto key each (the key schedule expanded once) and take the
// sequence number with every record.
//
// Payload sizes: TLS 1.3 n + 17 (inner type byte and tag), TLS 1.2 AES-GCM
// n + 24 (8-byte explicit nonce and tag), TLS 1.2 ChaCha20-Poly1305 n + 16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/bytes.hpp"
#include "crypto/secret.hpp"
#include "tls/keys/secrets.hpp"
#include "tls/record/record_cipher.hpp"

namespace tarnix::tls {

enum class AeadCipher : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

// How the sealing key treats the order of nonces. The aws-lc provider seals
// AES-GCM with a key that takes the first nonce's last 8 bytes as a mask and
// refuses any later nonce whose masked value is not above the previous one, so
// a key's sequence numbers must start at 0 and only grow.
enum class SealOrder : std::uint8_t { Any, Increasing };

// Largest record plaintext, and the TLS 1.3 inner plaintext (plus its type
// byte).
inline constexpr std::size_t kMaxPlaintextLen = 16384;
inline constexpr std::size_t kMaxInnerPlaintextLen = kMaxPlaintextLen + 1;

// The raw key and IV of one direction, handed out for secret extraction.
template <std::size_t KeyLen, int Variant>
struct TrafficKeyIv {
  std::array<std::uint8_t, KeyLen> key{};
  Iv iv{};
  ~TrafficKeyIv() {
    crypto::wipe(key);
    crypto::wipe(iv);
  }
};
using Aes128GcmKeyIv = TrafficKeyIv<16, 0>;
using Aes256GcmKeyIv = TrafficKeyIv<32, 1>;
using ChaCha20Poly1305KeyIv = TrafficKeyIv<32, 2>;
using ExtractedTrafficKeys = std::variant<Aes128GcmKeyIv, Aes256GcmKeyIv, ChaCha20Poly1305KeyIv>;

// The record cipher of a TLS 1.3 suite.
class Tls13Aead {
 public:
  constexpr Tls13Aead(AeadCipher cipher, SealOrder order) : cipher_(cipher), order_(order) {}

  // The key must have the cipher's length; it is wiped once the libcrypto key
  // exists.
  std::unique_ptr<RecordEncrypter> make_encrypter(AeadKey key, const Iv& iv) const;
  std::unique_ptr<RecordDecrypter> make_decrypter(AeadKey key, const Iv& iv) const;
  std::size_t key_len() const;
  ExtractedTrafficKeys extract_keys(const AeadKey& key, const Iv& iv) const;
  bool fips() const { return false; }

  AeadCipher cipher() const { return cipher_; }

 private:
  AeadCipher cipher_;
  SealOrder order_;
};

// How a TLS 1.2 key block is cut for this cipher.
struct KeyBlockShape {
  std::size_t key_len;
  std::size_t fixed_iv_len;
  std::size_t explicit_nonce_len;
  friend bool operator==(const KeyBlockShape&, const KeyBlockShape&) = default;
};

// The record cipher of a TLS 1.2 AEAD family. For AES-GCM the iv is the 4-byte
// salt and extra the 8 bytes after it in the key block (the explicit nonce of
// sequence number 0); ChaCha20-Poly1305 takes a 12-byte iv and no extra.
class Tls12Aead {
 public:
  constexpr Tls12Aead(AeadCipher cipher, SealOrder order) : cipher_(cipher), order_(order) {}

  std::unique_ptr<RecordEncrypter> make_encrypter(AeadKey key, base::ByteSpan iv,
                                                  base::ByteSpan extra) const;
  std::unique_ptr<RecordDecrypter> make_decrypter(AeadKey key, base::ByteSpan iv) const;
  KeyBlockShape key_block_shape() const;
  // AES-GCM: the IV is iv ‖ explicit (4 + 8 bytes).
  ExtractedTrafficKeys extract_keys(const AeadKey& key, base::ByteSpan iv,
                                    base::ByteSpan explicit_nonce) const;
  bool fips() const { return false; }

  AeadCipher cipher() const { return cipher_; }

 private:
  AeadCipher cipher_;
  SealOrder order_;
};

// The default provider's ciphers.
inline constexpr Tls13Aead kTls13Aes128Gcm{AeadCipher::Aes128Gcm, SealOrder::Any};
inline constexpr Tls13Aead kTls13Aes256Gcm{AeadCipher::Aes256Gcm, SealOrder::Any};
inline constexpr Tls13Aead kTls13ChaCha20Poly1305{AeadCipher::ChaCha20Poly1305, SealOrder::Any};
inline constexpr Tls12Aead kTls12Aes128Gcm{AeadCipher::Aes128Gcm, SealOrder::Any};
inline constexpr Tls12Aead kTls12Aes256Gcm{AeadCipher::Aes256Gcm, SealOrder::Any};
inline constexpr Tls12Aead kTls12ChaCha20Poly1305{AeadCipher::ChaCha20Poly1305, SealOrder::Any};

// The aws-lc provider's: the same records, with the ordered AES-GCM sealing.
inline constexpr Tls13Aead kAwsLcTls13Aes128Gcm{AeadCipher::Aes128Gcm, SealOrder::Increasing};
inline constexpr Tls13Aead kAwsLcTls13Aes256Gcm{AeadCipher::Aes256Gcm, SealOrder::Increasing};
inline constexpr Tls13Aead kAwsLcTls13ChaCha20Poly1305{AeadCipher::ChaCha20Poly1305,
                                                       SealOrder::Any};
inline constexpr Tls12Aead kAwsLcTls12Aes128Gcm{AeadCipher::Aes128Gcm, SealOrder::Increasing};
inline constexpr Tls12Aead kAwsLcTls12Aes256Gcm{AeadCipher::Aes256Gcm, SealOrder::Increasing};
inline constexpr Tls12Aead kAwsLcTls12ChaCha20Poly1305{AeadCipher::ChaCha20Poly1305,
                                                       SealOrder::Any};

}  // namespace tarnix::tls
