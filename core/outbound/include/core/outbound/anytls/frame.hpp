// AnyTLS frames: command (1 byte), stream id (4, big-endian), data length
// (2, big-endian), data. Everything after the authentication header is a
// sequence of frames. The length field bounds a frame at 7 + 65535 bytes, so
// a reader never buffers more than that for one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_stream.hpp"
#include "base/bytes.hpp"

namespace tarnix::core::anytls {

enum class Command : std::uint8_t {
  Waste = 0,
  Syn = 1,
  Push = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  UpdatePaddingScheme = 6,
  SynAck = 7,
  HeartRequest = 8,
  HeartResponse = 9,
  ServerSettings = 10,
};

inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kMaxFrameData = 65535;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameData;

// A received command byte outside 1..10 counts as waste.
Command command_of(std::uint8_t byte);

// Appends one frame to out. More than kMaxFrameData bytes of data fail with
// InvalidInput "anytls frame too large: {} bytes" and leave out as it was.
base::IoResult<void> encode_anytls_frame(Command command, std::uint32_t stream_id,
                                         base::ByteSpan data, base::Bytes& out);

// Appends a frame of `zeros` zero bytes, the same limit as above; checked
// before anything is allocated.
base::IoResult<void> encode_waste_frame(std::uint32_t stream_id, std::size_t zeros,
                                        base::Bytes& out);

struct DecodedFrame {
  Command command;
  std::uint32_t stream_id;
  base::ByteSpan data;  // into the decoded buffer
  std::size_t size;     // header and data
};

// The frame at the front of `buffered`, or nothing while it is incomplete.
std::optional<DecodedFrame> decode_anytls_frame(base::ByteSpan buffered);

// What a reader must hold to decode the frame at the front of `buffered`:
// the header size while the header is incomplete, else the whole frame's
// size (never over kMaxFrameSize).
std::size_t frame_bytes_needed(base::ByteSpan buffered);

}  // namespace tarnix::core::anytls
