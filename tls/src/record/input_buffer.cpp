/*
 * Keeps incoming bytes in one vector, with used_ filled bytes from start_ on and free space behind
 * them. A reader gets space from prepare_read or prepare_record_read, fills it and reports the
 * count to commit; discard drops handled bytes from the front. The filled part is moved back to
 * offset 0 only when space is needed, so a prepare call can invalidate earlier spans.
 */
#include "tls/record/input_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tarnix::tls {

std::string_view TlsReadError::text() const {
  switch (kind) {
    case Kind::Transport:
      return {};
    case Kind::MessageBufferFull:
      return "message buffer full";
    case Kind::PlaintextBufferFull:
      return "received plaintext buffer full";
  }
  return {};
}

MutableByteSpan TlsInputBuffer::make_room(std::size_t wanted, std::size_t ceiling) {
  // Data moves to offset 0 before any resize, since shrinking keeps just the first wanted bytes.
  // Both callers refuse a full buffer first, so wanted covers used_ and no filled byte is cut off.
  const bool resize = wanted > buf_.size() || used_ == 0 || buf_.size() > ceiling;
  if (start_ != 0 && (resize || start_ + wanted > buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + start_, used_);
    start_ = 0;
  }
  if (wanted > buf_.size()) {
    // Room for a whole record at the first step, so that the steps that
    // follow neither reallocate nor copy what was read before them.
    if (wanted <= kCeiling && buf_.capacity() < kCeiling) buf_.reserve(kCeiling);
    buf_.resize(wanted, 0);
  } else if (used_ == 0 || buf_.size() > ceiling) {
    // Give back what a large handshake message needed once it is gone.
    buf_.resize(wanted);
    buf_.shrink_to_fit();
  }
  return MutableByteSpan(buf_).subspan(start_ + used_);
}

std::expected<MutableByteSpan, TlsReadError> TlsInputBuffer::prepare_read(bool joiner_active) {
  const std::size_t ceiling = joiner_active ? kJoiningCeiling : kCeiling;
  if (used_ >= ceiling)
    return std::unexpected(TlsReadError{TlsReadError::Kind::MessageBufferFull, {}});
  return make_room(std::min(used_ + kReadStep, ceiling), ceiling);
}

std::expected<MutableByteSpan, TlsReadError> TlsInputBuffer::prepare_record_read(
    bool joiner_active) {
  // Leftover bytes or a large last read suggest that more is on its way, so the whole ceiling is
  // offered at once instead of one step.
  const bool streaming = used_ != 0 || last_read_ >= kReadStep;
  if (joiner_active || !streaming) return prepare_read(joiner_active);
  if (used_ >= kCeiling)
    return std::unexpected(TlsReadError{TlsReadError::Kind::MessageBufferFull, {}});
  return make_room(kCeiling, kCeiling);
}

void TlsInputBuffer::commit(std::size_t n) {
  if (n > buf_.size() - start_ - used_)
    internal_fault("input buffer: committing beyond the free space");
  used_ += n;
  // Kept even when n is 0, so a short read brings the next empty-buffer read back to the small
  // step.
  last_read_ = n;
}

void TlsInputBuffer::append(ByteSpan bytes) {
  if (buf_.size() - start_ - used_ < bytes.size()) buf_.resize(start_ + used_ + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_ + used_));
  used_ += bytes.size();
}

void TlsInputBuffer::discard(std::size_t n) {
  if (n == 0) return;
  if (n > used_) internal_fault("input buffer: discarding more than is filled");
  used_ -= n;
  // An emptied buffer restarts at 0, which makes a later move unnecessary.
  start_ = used_ == 0 ? 0 : start_ + n;
}

}  // namespace tarnix::tls
