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

std::expected<MutableByteSpan, TlsReadError> TlsInputBuffer::prepare_read(bool joiner_active) {
  const std::size_t ceiling = joiner_active ? kJoiningCeiling : kCeiling;
  if (used_ >= ceiling)
    return std::unexpected(TlsReadError{TlsReadError::Kind::MessageBufferFull, {}});
  const std::size_t wanted = std::min(used_ + kReadStep, ceiling);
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
  return MutableByteSpan(buf_).subspan(used_);
}

void TlsInputBuffer::commit(std::size_t n) {
  if (n > buf_.size() - used_) internal_fault("input buffer: committing beyond the free space");
  used_ += n;
}

void TlsInputBuffer::append(ByteSpan bytes) {
  if (buf_.size() - used_ < bytes.size()) buf_.resize(used_ + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ += bytes.size();
}

void TlsInputBuffer::discard(std::size_t n) {
  if (n == 0) return;
  if (n > used_) internal_fault("input buffer: discarding more than is filled");
  std::memmove(buf_.data(), buf_.data() + n, used_ - n);
  std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(used_ - n),
            buf_.begin() + static_cast<std::ptrdiff_t>(used_), 0);
  used_ -= n;
}

}  // namespace tarnix::tls
