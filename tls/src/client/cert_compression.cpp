/*
 * Puts the client's TLS 1.3 certificate into a handshake flight in compressed form and reuses
 * earlier compression results. The certificate body is encoded, looked up in a cache by algorithm
 * and exact bytes, and compressed on a miss; when no compressed form can be had, the plain
 * certificate is added instead. The cache keeps its entries ordered from least to most recently
 * used, and a mutex guards that list.
 */
#include "tls/client/cert_compression.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/wire_writer.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {
namespace {

// Both the uncompressed length and the compressed bytes travel with 24-bit
// lengths.
constexpr std::size_t kMaxU24 = 0xFFFFFF;

// The body of a Certificate message: the request context, then the entries.
base::Bytes encode_certificate_body(const Tls13CertificatePayload& certificate) {
  base::Bytes out;
  put_vec8(certificate.context, out);
  encode_tls13_certificate_entries(certificate.entries, out);
  return out;
}

// Compresses `encoding`; null when the compressor fails or its output cannot
// be sent (nothing at all, or too long for its length field).
std::shared_ptr<const CertCompressionEntry> compress_entry(const CertificateCompressor& compressor,
                                                           base::ByteSpan encoding,
                                                           CompressEffort effort,
                                                           base::Bytes source_encoding) {
  auto compressed = compressor.compress(encoding, effort);
  if (!compressed || compressed->empty() || compressed->size() > kMaxU24) return nullptr;
  const auto algorithm = compressor.algorithm();
  return std::make_shared<const CertCompressionEntry>(CertCompressionEntry{
      .algorithm = algorithm,
      .source_encoding = std::move(source_encoding),
      .compressed =
          CompressedCertificateBody{
              .algorithm = algorithm,
              .uncompressed_length = static_cast<std::uint32_t>(encoding.size()),
              .compressed = OpaqueBytes::owned(std::move(*compressed)),
          },
  });
}

std::shared_ptr<const CertCompressionEntry> entry_for(const CertificateCompressor& compressor,
                                                      const base::Bytes& encoding, bool has_context,
                                                      CertCompressionCache* cache) {
  // Checked before any work, because the length is later narrowed to 32 bits and has to fit in 24:
  // at most 16,777,215 bytes. Null makes the caller fall back to the plain certificate.
  if (encoding.size() > kMaxU24) return nullptr;
  // The request context is part of the encoding, so a result made with one would only match a
  // request carrying the same context. Such results stay out of the cache and keep an empty
  // source_encoding, since nothing will look them up.
  if (!cache || !cache->enabled() || has_context)
    return compress_entry(compressor, encoding, CompressEffort::OneShot, {});
  if (auto hit = cache->find(compressor.algorithm(), encoding)) return hit;
  // The encoding goes in twice: as the input to compress and as the copy that later lookups
  // compare against. A failed compression is not remembered, so the next call tries again.
  auto fresh = compress_entry(compressor, encoding, CompressEffort::Cached, encoding);
  if (fresh) cache->insert(fresh);
  return fresh;
}

}  // namespace

std::shared_ptr<const CertCompressionEntry> CertCompressionCache::find(
    CertificateCompressionAlgorithm algorithm, base::ByteSpan encoding) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(entries_, [&](const auto& entry) {
    return entry->algorithm == algorithm && std::ranges::equal(entry->source_encoding, encoding);
  });
  if (found == entries_.end()) return nullptr;
  // The pointer is copied before the erase, which invalidates the iterator. Re-adding the entry at
  // the back marks it as the most recently used, so it is the last in line for eviction.
  auto entry = *found;
  entries_.erase(found);
  entries_.push_back(entry);
  return entry;
}

void CertCompressionCache::insert(std::shared_ptr<const CertCompressionEntry> entry) {
  if (!enabled()) return;
  std::lock_guard lock(mutex_);
  // Drops just enough from the front to leave room for one more. With capacity 4 and 4 entries
  // held, 4 - 4 + 1 = 1 entry goes, and the push below brings the list back to 4.
  if (entries_.size() >= capacity_)
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_ + 1));
  entries_.push_back(std::move(entry));
}

// The list is copied under the lock, so the caller can walk it while other threads use the cache;
// the entries themselves are shared.
std::vector<std::shared_ptr<const CertCompressionEntry>> CertCompressionCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void compressed_certificate_for(HandshakeFlight& flight, const CertificateChain& chain,
                                const std::optional<base::Bytes>& context,
                                const CertificateCompressor& compressor,
                                CertCompressionCache* cache) {
  Tls13CertificatePayload certificate = tls13_certificate_payload_from_chain(chain);
  certificate.context = context.value_or(base::Bytes{});
  const base::Bytes encoding = encode_certificate_body(certificate);

  const auto entry = entry_for(compressor, encoding, !certificate.context.empty(), cache);
  if (!entry) {
    // The certificate is still whole here, as only its encoding was handed on, so it can be moved
    // into the message.
    add_message_to_transcript(flight, std::move(certificate));
    return;
  }
  // The entry outlives this call; the message only borrows its bytes.
  const auto& body = entry->compressed;
  add_message_to_transcript(flight, CompressedCertificateBody{
                                        .algorithm = body.algorithm,
                                        .uncompressed_length = body.uncompressed_length,
                                        .compressed = OpaqueBytes::borrowed(body.compressed.view()),
                                    });
}

}  // namespace tarnix::tls
