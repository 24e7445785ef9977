// Certificate compression (RFC 8879): the algorithm interfaces a
// configuration supplies, and the cache that keeps the compressed form of a
// client certificate chain so that connections made from one configuration
// do not compress the same chain again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "tls/codec/codes.hpp"
#include "tls/codec/server_messages.hpp"

namespace tarnix::tls {

struct HandshakeFlight;

// How hard a compressor should try: OneShot output is used once and thrown
// away; Cached output is kept and reused, so it may be worth more effort.
enum class CompressEffort : std::uint8_t { OneShot = 0, Cached = 1 };

// The algorithm could not compress or decompress the bytes.
struct CompressionFailed {};

class CertificateCompressor {
 public:
  virtual ~CertificateCompressor() = default;
  virtual std::expected<base::Bytes, CompressionFailed> compress(base::ByteSpan input,
                                                                 CompressEffort effort) const = 0;
  virtual CertificateCompressionAlgorithm algorithm() const = 0;
};

class CertificateDecompressor {
 public:
  virtual ~CertificateDecompressor() = default;
  // Fills `output` completely. Succeeds only when `input` decompresses to
  // exactly output.size() bytes: less or more is a failure, since the
  // sender's declared length must be the real one.
  virtual std::expected<void, CompressionFailed> decompress(base::ByteSpan input,
                                                            base::MutableByteSpan output) const = 0;
  virtual CertificateCompressionAlgorithm algorithm() const = 0;
};

// One compressed certificate message, immutable once built and shared by
// the cache and the flights that send it.
struct CertCompressionEntry {
  CertificateCompressionAlgorithm algorithm{};
  // The encoded Certificate body that was compressed; empty for an entry
  // that never goes into the cache.
  base::Bytes source_encoding;
  CompressedCertificateBody compressed;
};

// The most recently used compressed client certificates, shared by every
// connection of one configuration. The lock covers only the lookup and the
// insertion, never a compression, so two connections that miss together may
// both compress and both insert; a later lookup then finds the older entry.
class CertCompressionCache {
 public:
  // Room for `capacity` entries; 0 makes a disabled cache that keeps
  // nothing, so every certificate is compressed afresh.
  explicit CertCompressionCache(std::size_t capacity) : capacity_(capacity) {}

  bool enabled() const { return capacity_ != 0; }
  std::size_t capacity() const { return capacity_; }

  // The entry for this encoding and algorithm, which becomes the most
  // recently used; none on a miss.
  std::shared_ptr<const CertCompressionEntry> find(CertificateCompressionAlgorithm algorithm,
                                                   base::ByteSpan encoding);
  // Appends as the most recently used, evicting the least recently used
  // entry when full. Nothing happens in a disabled cache.
  void insert(std::shared_ptr<const CertCompressionEntry> entry);
  // The entries, least recently used first.
  std::vector<std::shared_ptr<const CertCompressionEntry>> entries() const;

 private:
  std::size_t capacity_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const CertCompressionEntry>> entries_;
};

// Adds the client's certificate to `flight` as a CompressedCertificate made
// with `compressor`, through `cache` (null: no caching) when the request
// context is empty. A context belongs to one connection and is never cached.
// When compression fails the plain Certificate goes into the flight instead;
// the failure itself is not reported.
void compressed_certificate_for(HandshakeFlight& flight, const CertificateChain& chain,
                                const std::optional<base::Bytes>& context,
                                const CertificateCompressor& compressor,
                                CertCompressionCache* cache);

}  // namespace tarnix::tls
