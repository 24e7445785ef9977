/*
 * Finds handshake messages in decrypted record payloads and joins those split over several
 * records, in place in the input buffer. input notes where the new bytes lie, join closes the gaps
 * between parts of a message, and take_message hands out finished ones in order. Pieces hold
 * offsets, not bytes, so nothing may be discarded from the buffer while pieces remain.
 */
#include "tls/record/joiner.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace tarnix::tls {

void HandshakeJoiner::cut(ByteSpan buffer, std::size_t start, std::size_t end,
                          ProtocolVersion version, std::vector<HandshakePiece>& out) {
  while (start < end) {
    const std::size_t left = end - start;
    // Too short to hold the length, so the size stays unknown until more bytes are joined.
    if (left < kHeaderLen) {
      out.push_back({version, std::nullopt, start, end});
      return;
    }
    // The length is three bytes, high byte first: 00 01 2C means a body of 300.
    const std::size_t size = std::size_t{buffer[start + 1]} << 16 |
                             std::size_t{buffer[start + 2]} << 8 | buffer[start + 3];
    if (size + kHeaderLen < left) {
      out.push_back({version, size, start, start + size + kHeaderLen});
      start += size + kHeaderLen;
      continue;
    }
    out.push_back({version, size, start, end});
    return;
  }
}

void HandshakeJoiner::input(ByteSpan buffer, std::size_t start, std::size_t len,
                            ProtocolVersion version, std::size_t release_mark) {
  release_mark_ = release_mark;
  // These bytes continue the open message and do not start with a header, so they stay uncut until
  // join.
  if (!pieces_.empty() && !pieces_.back().complete()) {
    pieces_.push_back({version, std::nullopt, start, start + len});
    return;
  }
  cut(buffer, start, start + len, version, pieces_);
}

std::expected<void, InvalidMessage> HandshakeJoiner::join(MutableByteSpan buffer) {
  for (;;) {
    auto open = std::ranges::find_if(pieces_, [&](const HandshakePiece& piece) {
      return !piece.complete() && &piece != &pieces_.back();
    });
    if (open == pieces_.end()) break;
    const HandshakePiece head = *open;
    const HandshakePiece next = *std::next(open);
    // With head at [5, 105) and next at [110, 160), 50 bytes move to 105 and [5, 155) is cut
    // afresh, as it may now hold several messages.
    const std::size_t moved = next.end - next.start;
    // Continuations always lie after what they continue, so this moves down.
    std::memmove(buffer.data() + head.end, buffer.data() + next.start, moved);
    const auto at = pieces_.erase(open, std::next(open, 2));
    std::vector<HandshakePiece> recut;
    cut(buffer, head.start, head.end + moved, head.version, recut);
    pieces_.insert(at, recut.begin(), recut.end());
  }
  // The size is checked as soon as the header is known, so an oversized message fails before its
  // body has been collected.
  for (const HandshakePiece& piece : pieces_) {
    if (piece.body_size && *piece.body_size > kMaxBodySize)
      return std::unexpected(InvalidMessage::Kind::HandshakePayloadTooLarge);
  }
  return {};
}

std::optional<JoinedMessage> HandshakeJoiner::take_message() {
  if (!has_message()) return std::nullopt;
  const HandshakePiece first = pieces_.front();
  pieces_.erase(pieces_.begin());
  JoinedMessage message{first.version, first.start, first.end, std::nullopt};
  // The mark goes out with the last piece, because discarding earlier would shift the offsets of
  // those still waiting. Resetting it keeps the same bytes from being released twice.
  if (pieces_.empty()) message.released = std::exchange(release_mark_, 0);
  return message;
}

bool HandshakeJoiner::aligned() const {
  // Also true when there are no pieces at all.
  return std::ranges::all_of(pieces_, [](const HandshakePiece& piece) { return piece.complete(); });
}

}  // namespace tarnix::tls
