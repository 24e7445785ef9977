// TLS 1.3 records: the plaintext and its real content type sealed together
// behind an ApplicationData header; no padding is sent, the peer's is removed.
#include <array>
#include <utility>

#include "record_keying.hpp"
#include "tls/keys/record_protection.hpp"

namespace tarnix::tls {
namespace {

using detail::kTagLen;

// The additional data is the record header as it goes on the wire.
std::array<std::uint8_t, 5> record_header_aad(std::size_t payload_len) {
  // payload_len includes the type byte and the tag: 100 bytes of content give 100 + 1 + 16 = 117,
  // so the last two bytes are 00 75. The 03 03 matches the TLSv1_2 that the sealer puts in the
  // record header.
  std::array<std::uint8_t, 5> aad{to_code(ContentType::ApplicationData), 0x03, 0x03, 0, 0};
  detail::put_u16_be(aad.data() + 3, payload_len);
  return aad;
}

class Tls13Sealer final : public RecordEncrypter {
 public:
  Tls13Sealer(crypto::Aead key, const Iv& iv, SealOrder order)
      : key_(std::move(key)), iv_(iv), order_(order) {}
  ~Tls13Sealer() override { crypto::wipe(iv_); }

  std::expected<SealedRecord, TlsError> encrypt(const PlainMessage& message,
                                                std::uint64_t seq) override {
    const std::size_t inner_len = message.payload.size() + 1;
    const std::size_t total = encrypted_payload_len(message.payload.size());
    // The length field of the header (and of the additional data) is 16 bits.
    if (total > 0xFFFF) return std::unexpected(TlsError::encrypt_error());
    const Iv nonce = detail::record_nonce(iv_, seq);
    // Placed after the size test and before sealing: an oversized message leaves the floor alone,
    // while under SealOrder::Increasing a nonce that reached the cipher is not admitted again.
    if (!order_.admit(nonce)) return std::unexpected(TlsError::encrypt_error());

    RecordPayloadBuffer buffer(total);
    buffer.append(message.payload);
    const std::array<std::uint8_t, 1> type{to_code(message.type)};
    buffer.append(type);
    buffer.resize_payload(total);
    const MutableByteSpan payload = buffer.payload_mut();
    // Sealed in place: inner_len bytes of content and type go in, and total bytes come out, the
    // tag filling the room that the resize added.
    if (!key_.seal(nonce, record_header_aad(total), payload.first(inner_len), payload))
      return std::unexpected(TlsError::encrypt_error());
    return SealedRecord{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, std::move(buffer)};
  }

  std::size_t encrypted_payload_len(std::size_t n) const override { return n + 1 + kTagLen; }

 private:
  crypto::Aead key_;
  Iv iv_;
  detail::SealOrderCheck order_;
};

// Opens the record in its own buffer and returns a view into it, so the message must not outlive
// those bytes.
class Tls13Opener final : public RecordDecrypter {
 public:
  Tls13Opener(crypto::Aead key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
  ~Tls13Opener() override { crypto::wipe(iv_); }

  std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord record,
                                                       std::uint64_t seq) override {
    const MutableByteSpan payload = record.payload;
    // A payload of exactly the tag's length passes here, opens to zero bytes and is turned away by
    // the empty test further down.
    if (payload.size() < kTagLen) return std::unexpected(TlsError::decrypt_error());
    const auto opened = key_.open(detail::record_nonce(iv_, seq), record_header_aad(payload.size()),
                                  payload, payload);
    if (!opened) return std::unexpected(TlsError::decrypt_error());
    ByteSpan inner = ByteSpan(payload).first(*opened);
    // Tested before the zeros are stripped, so the peer's padding counts towards the limit.
    if (inner.size() > kMaxInnerPlaintextLen)
      return std::unexpected(TlsError::peer_sent_oversized_record());
    // The content type is the last non-zero byte; zeros after it are padding.
    while (!inner.empty() && inner.back() == 0)
      inner = inner.first(inner.size() - 1);
    // Reached when the plaintext was empty or held only zeros: there is no content type to read,
    // and back() on an empty span would be undefined.
    if (inner.empty())
      return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::IllegalTlsInnerPlaintext));
    // For 68 69 16 00 00 the loop drops two zeros, 0x16 becomes the type and 68 69 the payload.
    // Zeros that end the content itself survive, because the non-zero type byte after them stops
    // the loop.
    const auto type = static_cast<ContentType>(inner.back());
    return InboundPlainMessage{type, ProtocolVersion::TLSv1_3, inner.first(inner.size() - 1)};
  }

 private:
  crypto::Aead key_;
  Iv iv_;
};

}  // namespace

std::unique_ptr<RecordEncrypter> Tls13Aead::make_encrypter(AeadKey key, const Iv& iv) const {
  return std::make_unique<Tls13Sealer>(detail::make_record_key(cipher_, key), iv, order_);
}

std::unique_ptr<RecordDecrypter> Tls13Aead::make_decrypter(AeadKey key, const Iv& iv) const {
  return std::make_unique<Tls13Opener>(detail::make_record_key(cipher_, key), iv);
}

std::size_t Tls13Aead::key_len() const {
  return cipher_ == AeadCipher::Aes128Gcm ? 16 : 32;
}

// The IV is exported whole as given; unlike TLS 1.2 there is no explicit part to join to it.
ExtractedTrafficKeys Tls13Aead::extract_keys(const AeadKey& key, const Iv& iv) const {
  return detail::extracted_keys(cipher_, key.view(), iv);
}

}  // namespace tarnix::tls
