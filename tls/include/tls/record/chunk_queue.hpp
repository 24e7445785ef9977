// A queue of owned byte chunks read from the front: the encoded records that
// wait for the transport, and the received plaintext that waits for the
// reader. Its limit is soft: nothing is refused, but writers ask how much of
// what they want to add still fits.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/bytes.hpp"

namespace tarnix::tls {

using base::Bytes;
using base::ByteSpan;

// The writer's own error, passed on unchanged (text empty), or an error of
// ours with a text.
struct ChunkWriteError {
  std::error_code code;
  std::string text;
  friend bool operator==(const ChunkWriteError&, const ChunkWriteError&) = default;
};

class ChunkQueue {
 public:
  // Slices handed to one vectored write at most.
  static constexpr std::size_t kMaxWriteSlices = 64;

  explicit ChunkQueue(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}

  std::optional<std::size_t> limit() const { return limit_; }
  void set_limit(std::optional<std::size_t> limit) { limit_ = limit; }

  // Queues the bytes at the back (an empty vector is dropped); returns their
  // length.
  std::size_t append(Bytes bytes);
  // Bytes queued and not yet consumed.
  std::size_t queued_len() const;
  bool empty() const { return chunks_.empty(); }
  // How much of `wanted` fits under the limit (all of it without one).
  std::size_t apply_limit(std::size_t wanted) const;

  // The unconsumed part of the first chunk; empty when nothing is queued.
  ByteSpan readable() const;
  // Takes count bytes from readable(). A count beyond it is a caller's fault
  // and aborts, even when later chunks hold enough bytes.
  void consume(std::size_t count);

  // Offers up to kMaxWriteSlices queued slices, in order, to one vectored
  // write and consumes what it reports written. Nothing queued: 0, without
  // calling the writer. The writer's error consumes nothing. A writer that
  // reports more than it was offered is broken: everything offered is
  // consumed and the write fails.
  template <class Writer>
  std::expected<std::size_t, ChunkWriteError> write_to(Writer&& writer) {
    if (chunks_.empty()) return 0;
    std::array<ByteSpan, kMaxWriteSlices> slices;
    const std::size_t n = gather(slices);
    std::expected<std::size_t, std::error_code> written =
        writer(std::span<const ByteSpan>(slices.data(), n));
    if (!written) return std::unexpected(ChunkWriteError{written.error(), {}});
    return account_written(*written, offered_len(std::span<const ByteSpan>(slices.data(), n)));
  }

 private:
  std::size_t gather(std::array<ByteSpan, kMaxWriteSlices>& slices) const;
  static std::size_t offered_len(std::span<const ByteSpan> slices);
  std::expected<std::size_t, ChunkWriteError> account_written(std::size_t reported,
                                                              std::size_t offered);

  std::optional<std::size_t> limit_;
  // Never holds an empty chunk.
  std::deque<Bytes> chunks_;
  // Taken from the first chunk; 0 when empty, always below the first chunk's
  // length.
  std::size_t consumed_ = 0;
};

}  // namespace tarnix::tls
