/*
 * Checks a record header as its bytes arrive. An error means the input cannot be a valid record,
 * and an empty result means more bytes are needed. Each field is judged once it is there, so bad
 * input fails without waiting for a full record.
 */
#include "tls/record/record_header.hpp"

namespace tarnix::tls {
namespace {

using K = InvalidMessage::Kind;

bool known_content_type(std::uint8_t code) {
  // The known codes are consecutive, 20 to 24, so a range check is enough.
  return code >= to_code(ContentType::ChangeCipherSpec) && code <= to_code(ContentType::Heartbeat);
}

// SSL 2.0, the DTLS versions, and anything in the 0x03xx family (SSL 3.0,
// every TLS version, and versions not yet named).
bool acceptable_version(std::uint16_t code) {
  switch (static_cast<ProtocolVersion>(code)) {
    case ProtocolVersion::SSLv2:
    case ProtocolVersion::DTLSv1_0:
    case ProtocolVersion::DTLSv1_2:
    case ProtocolVersion::DTLSv1_3:
      return true;
    default:
      return (code >> 8) == 0x03;
  }
}

}  // namespace

std::expected<std::optional<RecordHeader>, InvalidMessage> check_record_header(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  if (!known_content_type(bytes[0])) return std::unexpected(K::InvalidContentType);
  if (bytes.size() < 3) return std::nullopt;
  const auto version = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  if (!acceptable_version(version)) return std::unexpected(K::UnknownProtocolVersion);
  if (bytes.size() < kRecordHeaderLen) return std::nullopt;

  // Length bytes 01 2C give a payload of 300.
  RecordHeader header{static_cast<ContentType>(bytes[0]), static_cast<ProtocolVersion>(version),
                      static_cast<std::size_t>(bytes[3] << 8 | bytes[4])};
  // Empty application data is let through here; the core limits how many empty records may follow
  // one another.
  if (header.payload_len == 0 && header.type != ContentType::ApplicationData)
    return std::unexpected(K::InvalidEmptyPayload);
  if (header.payload_len > kMaxRecordPayloadLen) return std::unexpected(K::MessageTooLarge);
  // The header is returned once the whole record is buffered, so the caller can take payload_len
  // bytes without another check.
  if (bytes.size() < header.record_len()) return std::nullopt;
  return header;
}

}  // namespace tarnix::tls
