/*
 * Implements certificate compression and decompression with zlib, brotli and zstd, one stateless
 * class per library, handed out by certificate_codec. Compressing allocates the library's size
 * bound, fills it in a single call and shrinks the buffer to the length written. Decompressing
 * writes into a buffer whose size is the declared length and succeeds only on an exact fit.
 * Library errors and length mismatches alike come back as CompressionFailed.
 */
#include "cert_compressors.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <climits>

namespace tarnix::tls::testing {
namespace {

using base::Bytes;
using base::ByteSpan;
using base::MutableByteSpan;

// Decompressors must fill the output exactly: these stand in for an output
// or input of zero bytes, which the libraries take as a null pointer.
std::uint8_t* out_ptr(MutableByteSpan out, std::array<std::uint8_t, 1>& spare) {
  // The spare byte is only a non-null address: the room given to the library is still
  // output.size(), here 0, so nothing is written to it. It must outlive the decompression call.
  return out.empty() ? spare.data() : out.data();
}

class ZlibCodec final : public CertificateCodec {
 public:
  CertificateCompressionAlgorithm algorithm() const override {
    return CertificateCompressionAlgorithm::Zlib;
  }

  std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                   CompressEffort effort) const override {
    // size goes into compress2 as the room available and comes back as the length written, hence
    // the resize below.
    uLongf size = compressBound(static_cast<uLong>(input.size()));
    Bytes out(size);
    const int level = effort == CompressEffort::Cached ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
    if (compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), level) != Z_OK)
      return std::unexpected(CompressionFailed{});
    out.resize(size);
    return out;
  }

  std::expected<void, CompressionFailed> decompress(ByteSpan input,
                                                    MutableByteSpan output) const override {
    // zlib counts in 32-bit uInt, so the casts below would turn a length of 2^32 + 5 into 5.
    if (input.size() > UINT_MAX || output.size() > UINT_MAX)
      return std::unexpected(CompressionFailed{});
    std::array<std::uint8_t, 1> spare{};
    // inflateInit reads the allocator fields, and null ones select zlib's own allocator.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::unexpected(CompressionFailed{});
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out_ptr(output, spare);
    stream.avail_out = static_cast<uInt>(output.size());
    // Z_FINISH suits a single call with all input and output present. With 100 bytes declared,
    // data of 120 never reaches Z_STREAM_END, and data of 80 reaches it with avail_out at 20; both
    // are refused.
    const int result = inflate(&stream, Z_FINISH);
    // The stream must end exactly at the end of both buffers.
    const bool exact = result == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
    // Comes before the check so that the inflate state is freed on failure too.
    inflateEnd(&stream);
    if (!exact) return std::unexpected(CompressionFailed{});
    return {};
  }
};

class BrotliCodec final : public CertificateCodec {
 public:
  CertificateCompressionAlgorithm algorithm() const override {
    return CertificateCompressionAlgorithm::Brotli;
  }

  std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                   CompressEffort effort) const override {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    // The bound is 0 when it would overflow size_t.
    if (size == 0) return std::unexpected(CompressionFailed{});
    Bytes out(size);
    // The bound above holds only for qualities of 2 and up, so a lower value here could run out of
    // room.
    const int quality = effort == CompressEffort::Cached ? BROTLI_MAX_QUALITY : 5;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               input.data(), &size, out.data()))
      return std::unexpected(CompressionFailed{});
    out.resize(size);
    return out;
  }

  std::expected<void, CompressionFailed> decompress(ByteSpan input,
                                                    MutableByteSpan output) const override {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(CompressionFailed{});
    std::array<std::uint8_t, 1> spare{};
    const std::uint8_t* next_in = input.data();
    std::size_t avail_in = input.size();
    std::uint8_t* next_out = out_ptr(output, spare);
    std::size_t avail_out = output.size();
    // The call lowers both counts as it goes. It can succeed without reading everything: 3 stray
    // bytes after the stream leave avail_in at 3, which the check refuses.
    const auto result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_OUTPUT: the data is longer than declared.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0)
      return std::unexpected(CompressionFailed{});
    return {};
  }
};

class ZstdCodec final : public CertificateCodec {
 public:
  CertificateCompressionAlgorithm algorithm() const override {
    return CertificateCompressionAlgorithm::Zstd;
  }

  std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                   CompressEffort effort) const override {
    Bytes out(ZSTD_compressBound(input.size()));
    const int level = effort == CompressEffort::Cached ? 19 : ZSTD_CLEVEL_DEFAULT;
    const std::size_t size =
        ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
    // The return value is either a length or an error code in the same size_t, so it must be
    // tested before it is used as a size.
    if (ZSTD_isError(size)) return std::unexpected(CompressionFailed{});
    out.resize(size);
    return out;
  }

  std::expected<void, CompressionFailed> decompress(ByteSpan input,
                                                    MutableByteSpan output) const override {
    // Too little room for the data is an error here, too much shows in the
    // size returned.
    const std::size_t size =
        ZSTD_decompress(output.data(), output.size(), input.data(), input.size());
    // With 100 bytes declared, data of 80 returns 80 and fails the comparison.
    if (ZSTD_isError(size) || size != output.size()) return std::unexpected(CompressionFailed{});
    return {};
  }
};

}  // namespace

std::shared_ptr<const CertificateCodec> certificate_codec(
    CertificateCompressionAlgorithm algorithm) {
  switch (algorithm) {
    case CertificateCompressionAlgorithm::Zlib:
      return std::make_shared<const ZlibCodec>();
    case CertificateCompressionAlgorithm::Brotli:
      return std::make_shared<const BrotliCodec>();
    case CertificateCompressionAlgorithm::Zstd:
      return std::make_shared<const ZstdCodec>();
  }
  return nullptr;
}

}  // namespace tarnix::tls::testing
