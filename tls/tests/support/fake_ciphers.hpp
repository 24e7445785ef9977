// Record ciphers for tests: "sealing" appends the sequence number's low byte
// and the real content type, so records show what was sealed with which
// number; "opening" checks and strips that trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tls/record/record_cipher.hpp"

namespace tarnix::tls::testing {

class TaggingEncrypter final : public RecordEncrypter {
 public:
  std::expected<SealedRecord, TlsError> encrypt(const PlainMessage& message,
                                                std::uint64_t seq) override {
    SealedRecord out{ContentType::ApplicationData, ProtocolVersion::TLSv1_2,
                     RecordPayloadBuffer(message.payload.size() + 2)};
    out.payload.append(message.payload);
    out.payload.append(Bytes{static_cast<std::uint8_t>(seq), to_code(message.type)});
    return out;
  }
  std::size_t encrypted_payload_len(std::size_t n) const override { return n + 2; }
};

class TaggingDecrypter final : public RecordDecrypter {
 public:
  std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord record,
                                                       std::uint64_t seq) override {
    auto p = record.payload;
    if (p.size() < 2 || p[p.size() - 2] != static_cast<std::uint8_t>(seq))
      return std::unexpected(TlsError::decrypt_error());
    return InboundPlainMessage{static_cast<ContentType>(p.back()), ProtocolVersion::TLSv1_3,
                               ByteSpan(p.data(), p.size() - 2)};
  }
};

}  // namespace tarnix::tls::testing
