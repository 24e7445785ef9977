// The 5-byte header in front of every received record (content type,
// version, payload length) and the checks a header must pass before the
// record is taken out of the input buffer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/invalid_message.hpp"

namespace tarnix::tls {

using base::ByteSpan;

inline constexpr std::size_t kRecordHeaderLen = 5;
// 2^14 plaintext plus 2048 bytes of protection overhead, less one.
inline constexpr std::size_t kMaxRecordPayloadLen = 16384 + 2048 - 1;

struct RecordHeader {
  ContentType type{};
  ProtocolVersion version{};
  std::size_t payload_len = 0;

  std::size_t record_len() const { return kRecordHeaderLen + payload_len; }
};

// The header of the record at the front of `bytes`, once the whole record is
// there; nothing while more bytes are needed. A bad content type fails as
// soon as its byte is present, a bad version once the version is, and a bad
// length once the whole header is.
std::expected<std::optional<RecordHeader>, InvalidMessage> check_record_header(ByteSpan bytes);

}  // namespace tarnix::tls
