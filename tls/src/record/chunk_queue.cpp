/*
 * Queues bytes as owned chunks and hands them out again in order, to a reader or to a vectored
 * write. consumed_ counts the used bytes of the front chunk, so a partial read moves no data.
 * Empty chunks are not stored and used-up ones are popped, so a non-empty queue has something
 * readable. A writer calls gather, writes the slices, then passes the result to account_written.
 */
#include "tls/record/chunk_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tls/fault.hpp"

namespace tarnix::tls {

std::size_t ChunkQueue::append(Bytes bytes) {
  const std::size_t n = bytes.size();
  if (n != 0) chunks_.push_back(std::move(bytes));
  return n;
}

std::size_t ChunkQueue::queued_len() const {
  std::size_t n = 0;
  for (const auto& chunk : chunks_)
    n += chunk.size();
  return n - consumed_;
}

// With a limit of 100 and 70 bytes queued, a request for 50 gets 30; a queue at or over its limit
// grants 0.
std::size_t ChunkQueue::apply_limit(std::size_t wanted) const {
  if (!limit_) return wanted;
  const std::size_t queued = queued_len();
  const std::size_t room = *limit_ > queued ? *limit_ - queued : 0;
  return std::min(wanted, room);
}

ByteSpan ChunkQueue::readable() const {
  if (chunks_.empty()) return {};
  return ByteSpan(chunks_.front()).subspan(consumed_);
}

void ChunkQueue::consume(std::size_t count) {
  const std::size_t readable_len = readable().size();
  if (count > readable_len) {
    internal_fault(
        fmt::format("ChunkQueue: consuming {} bytes of {} readable", count, readable_len));
  }
  consumed_ += count;
  // Using the last 6 bytes of a 10-byte chunk brings consumed_ to 10; the chunk is popped and the
  // count falls back to 0.
  while (!chunks_.empty() && consumed_ >= chunks_.front().size()) {
    consumed_ -= chunks_.front().size();
    chunks_.pop_front();
  }
}

std::size_t ChunkQueue::gather(std::array<ByteSpan, kMaxWriteSlices>& slices) const {
  std::size_t n = 0;
  for (const auto& chunk : chunks_) {
    if (n == slices.size()) break;
    // Only the front chunk can be partly used.
    slices[n] = n == 0 ? ByteSpan(chunk).subspan(consumed_) : ByteSpan(chunk);
    ++n;
  }
  return n;
}

std::size_t ChunkQueue::offered_len(std::span<const ByteSpan> slices) {
  std::size_t n = 0;
  for (auto s : slices)
    n += s.size();
  return n;
}

std::expected<std::size_t, ChunkWriteError> ChunkQueue::account_written(std::size_t reported,
                                                                        std::size_t offered) {
  // Consumed slice by slice: a write may span several chunks.
  const std::size_t take = std::min(reported, offered);
  // With chunks of 5 and 8 bytes, 9 written bytes go in steps of 5 and 4. offered must not exceed
  // what is queued, or readable() runs empty and the loop cannot end.
  std::size_t left = take;
  while (left != 0) {
    const std::size_t step = std::min(left, readable().size());
    consume(step);
    left -= step;
  }
  // The offered bytes are already consumed when an impossible count is turned into an error.
  if (reported > offered) {
    return std::unexpected(ChunkWriteError{
        std::make_error_code(std::errc::io_error),
        fmt::format("vectored write reported {} bytes written of {} offered", reported, offered)});
  }
  return reported;
}

}  // namespace tarnix::tls
