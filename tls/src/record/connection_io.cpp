/*
 * Connects the application's reads and writes to the connection's queues. read_plaintext drains
 * decrypted data from plaintext_in, and write_plaintext passes data to buffer_plaintext and then
 * deals with a key renewal that sending asked for. wants_read and io_state report from the same
 * shared state.
 */
#include <algorithm>

#include "tls/record/connection_core.hpp"

namespace tarnix::tls {

TlsIoState io_state(const TlsCommonState& common) {
  return TlsIoState{common.tls_out.queued_len(), common.plaintext_in.queued_len(),
                    common.close_notify_received};
}

// Unread plaintext holds back further reads, which bounds what piles up. Until application data
// may be sent, queued output has to be flushed first as well.
bool TlsConnectionCore::wants_read() const {
  return common_.plaintext_in.empty() && !common_.close_notify_received &&
         (common_.may_send_application_data || common_.tls_out.empty());
}

// A result of 0 does not tell an empty queue from a closed connection; io_state reports the
// closure.
std::size_t TlsConnectionCore::read_plaintext(MutableByteSpan out) {
  std::size_t copied = 0;
  while (copied < out.size() && !common_.plaintext_in.empty()) {
    const ByteSpan piece = common_.plaintext_in.readable();
    const std::size_t n = std::min(piece.size(), out.size() - copied);
    std::copy_n(piece.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(copied));
    common_.plaintext_in.consume(n);
    copied += n;
  }
  return copied;
}

std::size_t TlsConnectionCore::write_plaintext(std::span<const ByteSpan> buffers,
                                               ChunkQueue& pending) {
  if (buffers.empty()) return 0;
  std::size_t total = 0;
  for (ByteSpan buffer : buffers)
    total += buffer.size();
  const PlaintextChunks payload =
      buffers.size() == 1 ? PlaintextChunks(buffers[0]) : PlaintextChunks(buffers, 0, total);
  // Can be less than total when a queue limit applies; the caller has to offer the rest again.
  const std::size_t accepted = buffer_plaintext(common_, payload, pending);
  if (common_.key_renewal_requested) {
    common_.key_renewal_requested = false;
    // A failed connection has no keys to renew; the write result stands
    // either way.
    if (state_) (void)(*state_)->request_key_update(common_);
  }
  return accepted;
}

}  // namespace tarnix::tls
