// Turns the plaintext of handshake records into whole handshake messages
// without copying them out of the input buffer: a list of pieces that are
// positions in that buffer, the bytes of a split message moved together in
// place, and complete messages handed out in order.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/invalid_message.hpp"

namespace tarnix::tls {

using base::ByteSpan;
using base::MutableByteSpan;

// Part of a handshake message lying in the input buffer, header included.
struct HandshakePiece {
  // The version of the record that carried the piece's first bytes.
  ProtocolVersion version{};
  // The body length from the 4-byte header; none while the header is not
  // all there.
  std::optional<std::size_t> body_size;
  std::size_t start = 0;
  std::size_t end = 0;

  bool complete() const { return body_size && end - start == *body_size + 4; }
  friend bool operator==(const HandshakePiece&, const HandshakePiece&) = default;
};

// A complete message taken from the joiner.
struct JoinedMessage {
  ProtocolVersion version{};
  std::size_t start = 0;
  std::size_t end = 0;
  // When this was the last piece: how many bytes at the front of the input
  // buffer may be dropped now.
  std::optional<std::size_t> released;
};

class HandshakeJoiner {
 public:
  static constexpr std::size_t kHeaderLen = 4;
  static constexpr std::size_t kMaxBodySize = 0xFFFF;

  // Records a handshake payload lying at [start, start + len) of `buffer`.
  // A payload that continues an unfinished message becomes one piece of its
  // own until joined; otherwise it is cut at message headers. `release_mark`
  // is how far the buffer may be dropped once every piece has been taken.
  void input(ByteSpan buffer, std::size_t start, std::size_t len, ProtocolVersion version,
             std::size_t release_mark);
  // Moves the bytes of split messages together inside `buffer` so that each
  // message is contiguous, then refuses any message announced larger than
  // kMaxBodySize (the pieces stay as they are).
  std::expected<void, InvalidMessage> join(MutableByteSpan buffer);
  // The first piece when it is a complete message.
  std::optional<JoinedMessage> take_message();

  // No partial message is held.
  bool aligned() const;
  bool has_message() const { return !pieces_.empty() && pieces_.front().complete(); }
  bool active() const { return !pieces_.empty(); }
  std::size_t release_mark() const { return release_mark_; }
  const std::vector<HandshakePiece>& pieces() const { return pieces_; }

 private:
  // Appends the pieces that [start, end) of `buffer` cuts into.
  static void cut(ByteSpan buffer, std::size_t start, std::size_t end, ProtocolVersion version,
                  std::vector<HandshakePiece>& out);

  std::vector<HandshakePiece> pieces_;
  std::size_t release_mark_ = 0;
};

}  // namespace tarnix::tls
