// The three certificate compression algorithms of RFC 8879 over the zlib,
// brotli and zstd libraries. The service's configurations offer none of
// them, so they exist for the tests: each object both compresses and
// decompresses with its algorithm.
#pragma once

#include <memory>

#include "tls/client/cert_compression.hpp"

namespace tarnix::tls::testing {

class CertificateCodec : public CertificateCompressor, public CertificateDecompressor {
 public:
  CertificateCompressionAlgorithm algorithm() const override = 0;
};

// zlib (RFC 1950), brotli (RFC 7932) or zstd (RFC 8878); null for any other
// algorithm.
std::shared_ptr<const CertificateCodec> certificate_codec(
    CertificateCompressionAlgorithm algorithm);

}  // namespace tarnix::tls::testing
