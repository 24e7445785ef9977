// The service pipe's frame reader: a byte stream of frames, read message by
// message as the pipe server reads them. Every message that decodes must
// encode again and decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ffi/pipe_codec.hpp"

using namespace tarnix;

namespace {

void check_round_trip(const ffi::AppMsg& msg) {
  auto frame = ffi::encode_frame(msg);
  if (!frame) std::abort();  // every decoded message fits a frame again
  auto len = ffi::decode_frame_length(base::ByteSpan(*frame).first(ffi::kFrameHeaderSize));
  if (!len || *len != frame->size() - ffi::kFrameHeaderSize) std::abort();
  auto again = ffi::decode_payload(base::ByteSpan(*frame).subspan(ffi::kFrameHeaderSize));
  if (!again || *again != msg) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto read_exact = [&](std::uint8_t* into, std::size_t n) {
    if (size - pos < n) return false;
    if (n != 0) std::memcpy(into, data + pos, n);
    pos += n;
    return true;
  };
  // The blocking reader sizes its buffer from the header before reading, so
  // a frame announced longer than the input left would only cost a large
  // allocation per run: such a frame ends the walk first.
  while (size - pos >= ffi::kFrameHeaderSize) {
    auto len = ffi::decode_frame_length(base::ByteSpan(data + pos, ffi::kFrameHeaderSize));
    if (len && *len > size - pos - ffi::kFrameHeaderSize) break;
    auto msg = ffi::read_message_blocking(read_exact);
    if (!msg) break;
    check_round_trip(*msg);
  }
  // The payload reader alone, on the whole input.
  if (auto msg = ffi::decode_payload(base::ByteSpan(data, size))) check_round_trip(*msg);
  return 0;
}
