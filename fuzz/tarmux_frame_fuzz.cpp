// The tarmux frame decoder on what a server sends, in read sizes the input
// picks and under a body limit it picks, checked against the frames' plain
// reading: the same frames in order, then the same first error ("yamux.
// version=", "yamux.type=", "yamux.length=") or the same leftover. Every
// decoded frame encodes back to the bytes it came from, and the read buffer
// never grows beyond the largest frame the limit allows.
//
// Input: a body-limit selector (u16), a count and that many read-size bytes,
// then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/relay/tarmux/frame.hpp"
#include "support/fuzz_input.hpp"

using namespace tarnix;
using core::tarmux::Frame;
using core::tarmux::FrameDecoder;
using core::tarmux::ReadBuffer;

namespace {

struct Outcome {
  std::vector<base::Bytes> frames;  // each frame's bytes on the wire
  std::optional<std::string> error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::uint32_t be32(base::ByteSpan b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Outcome expected_of(base::ByteSpan stream, std::uint32_t limit) {
  Outcome out;
  std::size_t at = 0;
  while (stream.size() - at >= 12) {
    const auto h = stream.subspan(at, 12);
    if (h[0] != 98) {
      out.error = "yamux.version=" + std::to_string(h[0]);
      return out;
    }
    if (h[1] > 3) {
      out.error = "yamux.type=" + std::to_string(h[1]);
      return out;
    }
    const std::uint32_t length = be32(h.subspan(8));
    std::size_t size = 12;
    if (h[1] == 0) {
      if (length > limit) {
        out.error = "yamux.length=" + std::to_string(length);
        return out;
      }
      if (stream.size() - at - 12 < length) return out;
      size += length;
    }
    const auto bytes = stream.subspan(at, size);
    out.frames.emplace_back(bytes.begin(), bytes.end());
    at += size;
  }
  return out;
}

Outcome decode_all(base::ByteSpan stream, std::uint32_t limit, fuzz::ReadSizes sizes) {
  Outcome out;
  FrameDecoder decoder(limit);
  ReadBuffer buffer;
  std::size_t at = 0;
  for (;;) {
    auto decoded = decoder.decode(buffer);
    if (!decoded) {
      out.error = decoded.error().display();
      return out;
    }
    if (*decoded) {
      base::Bytes bytes;
      core::tarmux::encode_frame(**decoded, bytes);
      out.frames.push_back(std::move(bytes));
      continue;
    }
    if (at == stream.size()) return out;
    auto room = buffer.prepare(decoder.bytes_needed());
    if (room.empty()) std::abort();
    const std::size_t n =
        std::max<std::size_t>(1, sizes.next(std::min(room.size(), stream.size() - at)));
    std::copy_n(stream.begin() + at, n, room.begin());
    buffer.commit(n);
    at += n;
    if (buffer.capacity() > std::max<std::size_t>(8192, std::size_t{limit} + 12)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  // Small limits reach the length check with short inputs; 0 and the
  // session's own minimum occur too.
  const std::uint16_t selector = in.u16();
  const std::uint32_t limit = selector == 0xffff ? 262144 : selector;
  const fuzz::ReadSizes sizes(in.take(in.u8() % 16));
  const auto stream = in.rest();

  const Outcome expected = expected_of(stream, limit);
  if (decode_all(stream, limit, sizes) != expected) std::abort();
  if (decode_all(stream, limit, fuzz::ReadSizes({})) != expected) std::abort();
  return 0;
}
