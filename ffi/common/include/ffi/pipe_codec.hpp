// Frames and the binary encoding of AppMsg on the service pipe.
//
// Frame: u32 big-endian payload length N (at most 4 MiB), then N payload bytes
// holding one message. Inside the payload integers are little-endian varints:
// below 251 one byte; 251 + u16; 252 + u32; 253 + u64. The variant index and
// u32 fields reject 253; 254 and 255 are never valid. u8 fields are one raw
// byte; i32 fields are zigzag-mapped u32 fields; strings are a u64 varint byte
// length followed by UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "ffi/app_msg.hpp"

namespace tarnix::ffi {

inline constexpr std::uint32_t kFrameLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderSize = 4;

// The kinds of pipe error that the server tells apart.
enum class PipeErrorKind {
  UnexpectedEof,  // the stream ended inside a frame
  InvalidData,    // a frame that is too long or does not decode
  InvalidInput,   // a message too large to send
  Other,          // any failure of the transport, with the system's text
};

struct PipeError {
  PipeErrorKind kind;
  std::string message;
};

// Encodes one message into a complete frame, sized exactly up front.
std::expected<base::Bytes, PipeError> encode_frame(const AppMsg& msg);

// Reads the length field of a frame; fails when it announces more than the limit.
std::expected<std::uint32_t, PipeError> decode_frame_length(base::ByteSpan header);

// Decodes one payload. Bytes after the message are ignored. The error is the
// InvalidData error the reader reports ("recv msg,decode err:" + description).
std::expected<AppMsg, PipeError> decode_payload(base::ByteSpan payload);

// One message from a blocking reader: `read_exact(data, size)` fills the
// bytes or returns false (end of stream, error, time-out). Nothing for a
// reader that fails or a frame that does not decode.
template <class ReadExact>
std::optional<AppMsg> read_message_blocking(ReadExact&& read_exact) {
  std::uint8_t header[kFrameHeaderSize];
  if (!read_exact(header, sizeof header)) return std::nullopt;
  auto len = decode_frame_length(header);
  if (!len) return std::nullopt;
  base::Bytes payload(*len);
  if (!read_exact(payload.data(), payload.size())) return std::nullopt;
  auto msg = decode_payload(payload);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

PipeError early_eof();

}  // namespace tarnix::ffi
