// Outgoing data on its way to the wire: plaintext borrowed from the caller as
// one or several slices, and record buffers that reserve the 5 header bytes in
// front of the payload, so that a record is sealed in place and framed without
// moving its payload.
#pragma once

#include <cstddef>
#include <span>
#include <variant>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"

namespace tarnix::tls {

using base::Bytes;
using base::ByteSpan;
using base::MutableByteSpan;

// Plaintext to send, borrowed: one slice, or the window [start, end) over the
// concatenation of several slices. The slices (and the list of them) must
// outlive the value.
class PlaintextChunks {
 public:
  explicit PlaintextChunks(ByteSpan bytes) : form_(bytes) {}
  // start <= end <= the slices' total length; anything else is a caller's
  // fault and aborts.
  PlaintextChunks(std::span<const ByteSpan> slices, std::size_t start, std::size_t end);

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The bytes [from, to) of this plaintext, still borrowed; from <= to <=
  // size(), else it aborts.
  PlaintextChunks slice(std::size_t from, std::size_t to) const;

  // Appends the bytes in order: from each slice only what lies in the window.
  void append_to(Bytes& out) const;
  Bytes to_vec() const;

 private:
  struct Window {
    std::span<const ByteSpan> slices;
    std::size_t start;
    std::size_t end;
  };

  std::variant<ByteSpan, Window> form_;
};

struct SealedRecord;

// An owned record buffer: 5 reserved header bytes, then the payload, then
// (once sealed) whatever the protection appends. The header is filled in when
// the record is encoded.
class RecordPayloadBuffer {
 public:
  static constexpr std::size_t kHeaderLen = 5;

  // Room for n payload bytes after the header, allocated once.
  explicit RecordPayloadBuffer(std::size_t n);
  static RecordPayloadBuffer copy_of(const PlaintextChunks& plaintext);

  ByteSpan payload() const { return ByteSpan(bytes_).subspan(kHeaderLen); }
  MutableByteSpan payload_mut() { return MutableByteSpan(bytes_).subspan(kHeaderLen); }
  std::size_t payload_len() const { return bytes_.size() - kHeaderLen; }

  void append(ByteSpan bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append(const PlaintextChunks& plaintext) { plaintext.append_to(bytes_); }
  // Grows with zero bytes or cuts the payload to n bytes; the header stays.
  void resize_payload(std::size_t n) { bytes_.resize(kHeaderLen + n); }

  // The whole buffer, header included.
  ByteSpan bytes() const { return bytes_; }
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  friend Bytes encode_sealed_record(SealedRecord record);

  Bytes bytes_;
};

// An outgoing message before protection.
struct PlainMessage {
  ContentType type{};
  ProtocolVersion version{};
  PlaintextChunks payload;
};

// A record ready for the wire: unprotected, or sealed (a TLS 1.3 sealed
// record travels as ApplicationData with version TLS 1.2).
struct SealedRecord {
  ContentType type{};
  ProtocolVersion version{};
  RecordPayloadBuffer payload;
};

// Writes the header (type, version, length of what follows it) into the
// reserved bytes and hands the buffer over. The length field is 16 bits; the
// sending path keeps records within the TLS limits.
Bytes encode_sealed_record(SealedRecord record);

}  // namespace tarnix::tls
