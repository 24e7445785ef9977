// The record ciphers as the record layer holds them: one object seals outgoing
// records, one opens incoming ones. Both keep only their keys; the sequence
// number is an argument of every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/error/tls_error.hpp"
#include "tls/record/outbound.hpp"

namespace tarnix::tls {

using base::MutableByteSpan;

// A received record whose payload may be opened in place.
struct InboundRecord {
  ContentType type{};
  ProtocolVersion version{};
  MutableByteSpan payload;
};

// An opened record: a view into the received record's buffer.
struct InboundPlainMessage {
  ContentType type{};
  ProtocolVersion version{};
  ByteSpan payload;
};

class RecordEncrypter {
 public:
  virtual ~RecordEncrypter() = default;
  virtual std::expected<SealedRecord, TlsError> encrypt(const PlainMessage& message,
                                                        std::uint64_t seq) = 0;
  // The protected payload length of a plaintext of n bytes.
  virtual std::size_t encrypted_payload_len(std::size_t n) const = 0;
};

class RecordDecrypter {
 public:
  virtual ~RecordDecrypter() = default;
  virtual std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord record,
                                                               std::uint64_t seq) = 0;
};

// What a record layer holds before any key: sealing fails with EncryptError
// (and reports lengths unchanged), opening with DecryptError.
std::unique_ptr<RecordEncrypter> placeholder_encrypter();
std::unique_ptr<RecordDecrypter> placeholder_decrypter();

}  // namespace tarnix::tls
