// TLS 1.2 AEAD records. AES-GCM sends the last 8 nonce bytes in front of the
// ciphertext (the explicit nonce) and opens with the 8 bytes the peer sent;
// ChaCha20-Poly1305 sends no nonce and both sides derive it from the sequence
// number.
#include <algorithm>
#include <array>
#include <utility>

#include "record_keying.hpp"
#include "tls/fault.hpp"
#include "tls/keys/record_protection.hpp"

namespace tarnix::tls {
namespace {

using detail::kTagLen;

// Together these fill the 12-byte nonce: bytes 0-3 are the salt from the key block, bytes 4-11 the
// part sent with each record.
constexpr std::size_t kGcmSaltLen = 4;
constexpr std::size_t kExplicitNonceLen = 8;

// sequence number (8) ‖ type (1) ‖ version (2) ‖ plaintext length (2).
std::array<std::uint8_t, 13> additional_data(std::uint64_t seq, ContentType type,
                                             ProtocolVersion version, std::size_t plain_len) {
  std::array<std::uint8_t, 13> aad{};
  for (std::size_t i = 0; i < 8; ++i)
    aad[7 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
  aad[8] = to_code(type);
  detail::put_u16_be(aad.data() + 9, to_code(version));
  // This is the plaintext length, not the record's: a 40-byte AES-GCM payload holds 40 - 8 - 16 =
  // 16 plaintext bytes, stored as 00 10. Both ends must arrive at the same number or the tag check
  // fails.
  detail::put_u16_be(aad.data() + 11, plain_len);
  return aad;
}

// explicit_len is 8 for AES-GCM, 0 for ChaCha20-Poly1305.
class Tls12Sealer final : public RecordEncrypter {
 public:
  Tls12Sealer(crypto::Aead key, const Iv& nonce_base, std::size_t explicit_len, SealOrder order)
      : key_(std::move(key)), base_(nonce_base), explicit_len_(explicit_len), order_(order) {}
  ~Tls12Sealer() override { crypto::wipe(base_); }

  std::expected<SealedRecord, TlsError> encrypt(const PlainMessage& message,
                                                std::uint64_t seq) override {
    const std::size_t n = message.payload.size();
    const std::size_t total = encrypted_payload_len(n);
    // The record's length field has 16 bits. Testing this before admit keeps an oversized message
    // from raising the seal-order floor.
    if (total > 0xFFFF) return std::unexpected(TlsError::encrypt_error());
    const Iv nonce = detail::record_nonce(base_, seq);
    // An admitted nonce counts as used even if sealing then fails, so under SealOrder::Increasing
    // a retry with the same seq is refused.
    if (!order_.admit(nonce)) return std::unexpected(TlsError::encrypt_error());

    RecordPayloadBuffer buffer(total);
    // For AES-GCM these are the 8 explicit-nonce bytes; for ChaCha20-Poly1305 the span is empty
    // and nothing is added.
    buffer.append(ByteSpan(nonce).last(explicit_len_));
    buffer.append(message.payload);
    // Adds room for the tag behind the plaintext, which is then sealed in place: input and output
    // both start just past the explicit nonce.
    buffer.resize_payload(total);
    const MutableByteSpan sealed = buffer.payload_mut().subspan(explicit_len_);
    if (!key_.seal(nonce, additional_data(seq, message.type, message.version, n), sealed.first(n),
                   sealed))
      return std::unexpected(TlsError::encrypt_error());
    return SealedRecord{message.type, message.version, std::move(buffer)};
  }

  std::size_t encrypted_payload_len(std::size_t n) const override {
    return explicit_len_ + n + kTagLen;
  }

 private:
  crypto::Aead key_;
  Iv base_;
  std::size_t explicit_len_;
  detail::SealOrderCheck order_;
};

// Decrypts inside the record's own buffer. The returned message is a view into that buffer, so it
// is valid only as long as those bytes are.
class Tls12Opener final : public RecordDecrypter {
 public:
  Tls12Opener(crypto::Aead key, const Iv& nonce_base, std::size_t explicit_len)
      : key_(std::move(key)), base_(nonce_base), explicit_len_(explicit_len) {}
  ~Tls12Opener() override { crypto::wipe(base_); }

  std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord record,
                                                       std::uint64_t seq) override {
    const MutableByteSpan payload = record.payload;
    if (payload.size() < explicit_len_ + kTagLen) return std::unexpected(TlsError::decrypt_error());
    Iv nonce;
    if (explicit_len_ != 0) {
      // The salt, then the peer's explicit nonce as received.
      nonce = base_;
      std::copy_n(payload.begin(), kExplicitNonceLen, nonce.begin() + kGcmSaltLen);
    } else {
      // With no nonce on the wire, seq must match the peer's count for the record to open. AES-GCM
      // depends on seq too, but through the additional data.
      nonce = detail::record_nonce(base_, seq);
    }
    // The size check at the top keeps this subtraction from wrapping below zero.
    const std::size_t plain_len = payload.size() - explicit_len_ - kTagLen;
    const MutableByteSpan sealed = payload.subspan(explicit_len_);
    const auto opened = key_.open(
        nonce, additional_data(seq, record.type, record.version, plain_len), sealed, sealed);
    if (!opened) return std::unexpected(TlsError::decrypt_error());
    // Tested only after the tag has been verified, so a long record that fails authentication
    // reports a decrypt error, not an oversized one.
    if (*opened > kMaxPlaintextLen) return std::unexpected(TlsError::peer_sent_oversized_record());
    return InboundPlainMessage{record.type, record.version, ByteSpan(sealed).first(*opened)};
  }

 private:
  crypto::Aead key_;
  Iv base_;
  std::size_t explicit_len_;
};

bool is_gcm(AeadCipher cipher) {
  return cipher != AeadCipher::ChaCha20Poly1305;
}

// AES-GCM: salt ‖ extra (the extra bytes are zero on the opening side, which
// takes them from each record); ChaCha20-Poly1305: the 12-byte IV.
Iv nonce_base(AeadCipher cipher, base::ByteSpan iv, base::ByteSpan extra) {
  Iv base{};
  if (is_gcm(cipher)) {
    if (iv.size() != kGcmSaltLen || (!extra.empty() && extra.size() != kExplicitNonceLen))
      internal_fault("TLS 1.2 AES-GCM needs a 4-byte salt and 8 extra bytes");
    std::copy(iv.begin(), iv.end(), base.begin());
    std::copy(extra.begin(), extra.end(), base.begin() + kGcmSaltLen);
  } else {
    if (iv.size() != kIvLen) internal_fault("TLS 1.2 ChaCha20-Poly1305 needs a 12-byte IV");
    std::copy(iv.begin(), iv.end(), base.begin());
  }
  return base;
}

}  // namespace

std::unique_ptr<RecordEncrypter> Tls12Aead::make_encrypter(AeadKey key, base::ByteSpan iv,
                                                           base::ByteSpan extra) const {
  // nonce_base alone would accept an empty extra and leave nonce bytes 4-11 zero, which only the
  // opener may do, so sealing insists on all 8 bytes.
  if (is_gcm(cipher_) && extra.size() != kExplicitNonceLen)
    internal_fault("TLS 1.2 AES-GCM sealing needs 8 extra bytes");
  const Iv base = nonce_base(cipher_, iv, extra);
  return std::make_unique<Tls12Sealer>(detail::make_record_key(cipher_, key), base,
                                       key_block_shape().explicit_nonce_len, order_);
}

std::unique_ptr<RecordDecrypter> Tls12Aead::make_decrypter(AeadKey key, base::ByteSpan iv) const {
  const Iv base = nonce_base(cipher_, iv, {});
  return std::make_unique<Tls12Opener>(detail::make_record_key(cipher_, key), base,
                                       key_block_shape().explicit_nonce_len);
}

// The third number serves twice: as the count of extra bytes at the end of the key block and as
// the length of the nonce prefix in each record. The key blocks come to 2 * (16 + 4) + 8 = 48, 2 *
// (32 + 4) + 8 = 80 and 2 * (32 + 12) + 0 = 88 bytes.
KeyBlockShape Tls12Aead::key_block_shape() const {
  switch (cipher_) {
    case AeadCipher::Aes128Gcm:
      return {16, kGcmSaltLen, kExplicitNonceLen};
    case AeadCipher::Aes256Gcm:
      return {32, kGcmSaltLen, kExplicitNonceLen};
    case AeadCipher::ChaCha20Poly1305:
      return {32, kIvLen, 0};
  }
  internal_fault("unknown record cipher");
}

// The extracted IV is the full 12-byte nonce base, for AES-GCM the salt joined with the explicit
// bytes. ChaCha20-Poly1305 ignores explicit_nonce.
ExtractedTrafficKeys Tls12Aead::extract_keys(const AeadKey& key, base::ByteSpan iv,
                                             base::ByteSpan explicit_nonce) const {
  if (is_gcm(cipher_) && explicit_nonce.size() != kExplicitNonceLen)
    internal_fault("TLS 1.2 AES-GCM key extraction needs the 8 explicit-nonce bytes");
  return detail::extracted_keys(cipher_, key.view(), nonce_base(cipher_, iv, explicit_nonce));
}

}  // namespace tarnix::tls
