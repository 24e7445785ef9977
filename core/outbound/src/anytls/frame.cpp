/*
 * Translates between AnyTLS frames and bytes: a command byte, a 4-byte stream id and a 2-byte data
 * length, both big-endian, then the data. The encoders append to the caller's buffer, so several
 * frames can form one packet, and check the size first, so a refused frame adds nothing.
 */
#include "core/outbound/anytls/frame.hpp"

#include <fmt/format.h>

namespace tarnix::core::anytls {

// Bytes outside 1 to 10 read as Waste, which the stream's reader skips, so an unknown command is
// no error.
Command command_of(std::uint8_t byte) {
  return byte >= 1 && byte <= 10 ? static_cast<Command>(byte) : Command::Waste;
}

namespace {

// put_header narrows the length to 16 bits; without this check 65536 would go out as 00 00.
base::IoResult<void> check_size(std::size_t n) {
  if (n <= kMaxFrameData) return {};
  return std::unexpected(base::IoError::custom(base::IoKind::InvalidInput,
                                               fmt::format("anytls frame too large: {} bytes", n)));
}

void put_header(Command command, std::uint32_t stream_id, std::size_t n, base::Bytes& out) {
  base::ByteWriter writer(out);
  writer.reserve(kFrameHeaderSize + n);
  writer.u8(static_cast<std::uint8_t>(command));
  writer.u32_be(stream_id);
  writer.u16_be(static_cast<std::uint16_t>(n));
}

}  // namespace

// The data must not lie in out itself, because appending may reallocate that buffer.
base::IoResult<void> encode_anytls_frame(Command command, std::uint32_t stream_id,
                                         base::ByteSpan data, base::Bytes& out) {
  if (auto ok = check_size(data.size()); !ok) return ok;
  put_header(command, stream_id, data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

base::IoResult<void> encode_waste_frame(std::uint32_t stream_id, std::size_t zeros,
                                        base::Bytes& out) {
  if (auto ok = check_size(zeros); !ok) return ok;
  put_header(Command::Waste, stream_id, zeros, out);
  out.resize(out.size() + zeros, 0);
  return {};
}

// With less than a header the answer is 7, and the caller asks again once the length is there.
// Length bytes 01 2C then give 7 + 300 = 307.
std::size_t frame_bytes_needed(base::ByteSpan buffered) {
  if (buffered.size() < kFrameHeaderSize) return kFrameHeaderSize;
  return kFrameHeaderSize + ((std::size_t{buffered[5]} << 8) | buffered[6]);
}

std::optional<DecodedFrame> decode_anytls_frame(base::ByteSpan buffered) {
  const std::size_t need = frame_bytes_needed(buffered);
  // From here on the whole frame is present, so the reads below cannot run short and their results
  // are used unchecked.
  if (buffered.size() < need || need < kFrameHeaderSize) return std::nullopt;
  base::ByteReader reader(buffered);
  const auto command = command_of(*reader.u8());
  const auto stream_id = *reader.u32_be();
  const auto length = *reader.u16_be();
  return DecodedFrame{command, stream_id, *reader.bytes(length), need};
}

}  // namespace tarnix::core::anytls
