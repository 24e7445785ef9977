/*
 * Turns frames into bytes and received bytes back into frames. A reader passes bytes_needed() to
 * prepare(), fills the room, commits what arrived and calls decode() until it returns nothing. A
 * data header can leave the buffer before its body does and then waits in the decoder, so one
 * decoder and one buffer belong together for a whole connection. Body storage circulates through
 * BodyRecycler under its own lock.
 */
#include "core/relay/tarmux/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarnix::core::tarmux {

Frame data_frame(std::uint32_t stream_id, std::uint16_t flags, base::Bytes body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  return Frame{{kFrameVersion, FrameType::Data, flags, stream_id, length}, std::move(body)};
}

Frame window_update_frame(std::uint32_t stream_id, std::uint16_t flags, std::uint32_t delta) {
  return Frame{{kFrameVersion, FrameType::WindowUpdate, flags, stream_id, delta}, {}};
}

Frame ping_frame(std::uint16_t flags, std::uint32_t value) {
  return Frame{{kFrameVersion, FrameType::Ping, flags, 0, value}, {}};
}

Frame go_away_frame(GoAwayCode code) {
  return Frame{{kFrameVersion, FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code)}, {}};
}

void encode_frame(const Frame& frame, base::Bytes& out) {
  base::ByteWriter writer(out);
  writer.reserve(kFrameHeaderSize + frame.body.size());
  writer.u8(frame.header.version);
  writer.u8(static_cast<std::uint8_t>(frame.header.type));
  writer.u16_be(frame.header.flags);
  writer.u32_be(frame.header.stream_id);
  writer.u32_be(frame.header.length);
  writer.bytes(frame.body);
}

void ReadBuffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  // Rewinding a drained buffer regains its full room without moving bytes.
  if (begin_ == end_) begin_ = end_ = 0;
}

base::MutableByteSpan ReadBuffer::prepare(std::size_t need) {
  // Moving or growing the storage invalidates spans taken earlier from data() or prepare().
  if (end_ == bytes_.size() && begin_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == bytes_.size()) {
    const std::size_t cap = bytes_.size();
    const std::size_t doubled = std::max<std::size_t>(cap * 2, 8192);
    // With a need of 65536, a full buffer of 8192 grows to 16384, then 32768, then 65536 as it
    // fills again. The cap + 1 keeps the returned room non-empty even when need is no larger than
    // the capacity.
    bytes_.resize(std::max(cap + 1, std::min(doubled, need)));
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

void ReadBuffer::append(base::ByteSpan bytes) {
  while (!bytes.empty()) {
    // One call may give less room than asked, hence the loop.
    auto room = prepare(size() + bytes.size());
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

base::IoResult<std::optional<Frame>> FrameDecoder::decode(ReadBuffer& buffer) {
  if (buffer.empty()) return std::nullopt;
  FrameHeader header;
  // A kept header has already passed the checks below and its 12 bytes are gone from the buffer,
  // so only the body is awaited.
  if (pending_) {
    header = *std::exchange(pending_, std::nullopt);
  } else {
    if (buffer.size() < kFrameHeaderSize) return std::nullopt;
    base::ByteReader reader(buffer.data());
    header.version = *reader.u8();
    const std::uint8_t type = *reader.u8();
    header.flags = *reader.u16_be();
    header.stream_id = *reader.u32_be();
    header.length = *reader.u32_be();
    buffer.consume(kFrameHeaderSize);
    if (header.version != kFrameVersion)
      return std::unexpected(base::IoError::custom(
          base::IoKind::InvalidData, fmt::format("yamux.version={}", header.version)));
    if (type > static_cast<std::uint8_t>(FrameType::GoAway))
      return std::unexpected(
          base::IoError::custom(base::IoKind::InvalidData, fmt::format("yamux.type={}", type)));
    header.type = static_cast<FrameType>(type);
    if (header.type == FrameType::Data && header.length > body_limit_)
      return std::unexpected(base::IoError::custom(base::IoKind::InvalidData,
                                                   fmt::format("yamux.length={}", header.length)));
  }
  if (header.type != FrameType::Data) return Frame{header, {}};
  // A zero-length body passes at once, so a kept header has a length of at least 1 and the
  // empty-buffer return above cannot hold up a complete frame.
  if (buffer.size() < header.length) {
    pending_ = header;
    return std::nullopt;
  }
  // The length is at most body_limit here: the body is one window at most.
  const auto body = buffer.data().first(header.length);
  Frame frame{header, recycler_ ? recycler_->take() : base::Bytes{}};
  frame.body.assign(body.begin(), body.end());
  buffer.consume(header.length);
  return frame;
}

base::Bytes BodyRecycler::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  base::Bytes body = std::move(spare_.back());
  spare_.pop_back();
  return body;
}

void BodyRecycler::give(base::Bytes body) {
  // Clearing keeps the capacity, which is what the next take() reuses.
  body.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kKept) spare_.push_back(std::move(body));
}

std::size_t FrameDecoder::bytes_needed() const {
  // The body alone counts once its header is kept: 65536 for a body of that size, not 65548.
  return pending_ ? std::max<std::size_t>(pending_->length, 1) : kFrameHeaderSize;
}

}  // namespace tarnix::core::tarmux
