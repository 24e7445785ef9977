// The received bytes of one connection, before they become records: a buffer
// that grows in read-sized steps up to a ceiling (higher while a handshake
// message is being joined across records) and shrinks back once emptied.
// Records are opened and handshake fragments joined in place inside it; the
// bytes dropped from its front are only skipped, and what follows them moves
// to the front when a read needs the room.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "tls/fault.hpp"

namespace tarnix::tls {

using base::Bytes;
using base::ByteSpan;
using base::MutableByteSpan;

// Why reading into a connection failed: the transport's own error, passed on
// unchanged, or a refusal of ours before the transport was asked.
struct TlsReadError {
  enum class Kind : std::uint8_t {
    Transport,
    // The input buffer is at its ceiling: the peer sent more than any record
    // or handshake message may hold (an invalid-data failure).
    MessageBufferFull,
    // More received plaintext waits than its limit allows (an "other"
    // failure); the reader must drain it first.
    PlaintextBufferFull,
  };

  Kind kind = Kind::Transport;
  std::error_code code;  // the transport's error; empty for our refusals

  static TlsReadError transport(std::error_code code) { return {Kind::Transport, code}; }
  // The text the failure carries: empty for the transport's own errors.
  std::string_view text() const;

  friend bool operator==(const TlsReadError&, const TlsReadError&) = default;
};

// A synchronous read: fills a prefix of the span and returns its length (0 at
// end of stream), or fails.
template <class R>
concept TransportReader = requires(R reader, MutableByteSpan into) {
  { reader(into) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};

class TlsInputBuffer {
 public:
  static constexpr std::size_t kReadStep = 4096;
  // One largest record with its header: 16384 + 2048 + 5.
  static constexpr std::size_t kCeiling = 18437;
  // While a handshake message is joined its fragments stay in the buffer.
  static constexpr std::size_t kJoiningCeiling = 0xFFFF;

  // The bytes received and not yet dropped.
  ByteSpan filled() const { return ByteSpan(buf_).subspan(start_, used_); }
  MutableByteSpan filled_mut() { return MutableByteSpan(buf_).subspan(start_, used_); }
  std::size_t used() const { return used_; }
  // The storage's usable length from the filled part on (filled plus free
  // space).
  std::size_t capacity() const { return buf_.size() - start_; }

  // Makes room for the next read and returns the free part: up to kReadStep
  // bytes more than filled, never beyond the ceiling. Fails when the buffer
  // is already full to its ceiling.
  std::expected<MutableByteSpan, TlsReadError> prepare_read(bool joiner_active);
  // The same for a read from a stream while records keep coming: after a
  // read of at least kReadStep bytes (or with part of a record filled) the
  // room reaches the ceiling at once, so that the rest of a record, or a
  // whole one, comes in one read; after short reads an emptied buffer
  // offers one step, so that a quiet connection waits on little memory.
  std::expected<MutableByteSpan, TlsReadError> prepare_record_read(bool joiner_active);
  // Counts n bytes of the free part as filled.
  void commit(std::size_t n);
  // Appends bytes after the filled part, growing the storage as needed.
  void append(ByteSpan bytes);
  // Drops n bytes from the front.
  void discard(std::size_t n);

 private:
  // Room for `wanted` bytes (filled plus free) from the filled part on; the
  // filled part moves to the front first when the storage ends too early or
  // is about to be resized.
  MutableByteSpan make_room(std::size_t wanted, std::size_t ceiling);

  Bytes buf_;
  std::size_t start_ = 0;  // where the filled part begins
  std::size_t used_ = 0;
  std::size_t last_read_ = 0;
};

// Grows the buffer for one read, calls the reader once on the free part and
// counts what it read. The reader's error comes back unchanged, and a read of
// 0 bytes (end of stream) as 0.
template <TransportReader Reader>
std::expected<std::size_t, TlsReadError> tls_prepare_read_buffer(TlsInputBuffer& input,
                                                                 Reader&& reader,
                                                                 bool joiner_active) {
  auto space = input.prepare_read(joiner_active);
  if (!space) return std::unexpected(space.error());
  std::expected<std::size_t, std::error_code> read = reader(*space);
  if (!read) return std::unexpected(TlsReadError::transport(read.error()));
  if (*read > space->size())
    internal_fault("a transport read reported more bytes than it was given");
  input.commit(*read);
  return *read;
}

}  // namespace tarnix::tls
