// The compressed client certificate and the cache shared by the connections
// of one configuration: which chains it keeps, when it compresses again,
// and the plain Certificate sent when compression fails.

#include "tls/client/cert_compression.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cert_compressors.hpp"
#include "tls/codec/handshake_payload.hpp"
#include "tls/codec/message.hpp"
#include "tls/codec/wire_writer.hpp"
#include "tls/record/common_state.hpp"
#include "tls_test_support.hpp"

namespace tarnix::tls {
namespace {

using A = CertificateCompressionAlgorithm;

// A real compressor that records the effort of every call it gets, and can
// be told to fail or to hand back nothing.
class RecordingCompressor final : public CertificateCompressor {
 public:
  explicit RecordingCompressor(A algorithm) : inner_(testing::certificate_codec(algorithm)) {}

  std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                   CompressEffort effort) const override {
    {
      std::lock_guard lock(mutex_);
      efforts_.push_back(effort);
    }
    if (fail) return std::unexpected(CompressionFailed{});
    if (empty_output) return Bytes{};
    return inner_->compress(input, effort);
  }
  A algorithm() const override { return inner_->algorithm(); }

  std::vector<CompressEffort> efforts() const {
    std::lock_guard lock(mutex_);
    return efforts_;
  }

  bool fail = false;
  bool empty_output = false;

 private:
  std::shared_ptr<const testing::CertificateCodec> inner_;
  mutable std::mutex mutex_;
  mutable std::vector<CompressEffort> efforts_;
};

// Client chain number i: two certificates of distinct bytes.
CertificateChain chain(int i) {
  const auto first = static_cast<std::uint8_t>(16 * i);
  return {OpaqueBytes::owned(testing::counting(first, 300)),
          OpaqueBytes::owned(testing::counting(first + 1, 200))};
}

// The Certificate body the peer rebuilds for chain i and a context.
Bytes certificate_body(int i, const Bytes& context) {
  auto payload = tls13_certificate_payload_from_chain(chain(i));
  Bytes out;
  put_vec8(context, out);
  encode_tls13_certificate_entries(payload.entries, out);
  return out;
}

// The one handshake message a flight holds, decoded.
HandshakeMessagePayload only_message(const Bytes& flight) {
  auto decoded = decode_tls_message(ContentType::Handshake, ProtocolVersion::TLSv1_3, flight);
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return UnknownHandshakePayload{};
  return std::get<HandshakeMessage>(std::move(*decoded)).payload;
}

// Sends chain i with `compressor` and checks that the flight carries a
// CompressedCertificate the peer turns back into the Certificate body.
void send_compressed(int i, const RecordingCompressor& compressor, const Bytes& context,
                     CertCompressionCache* cache) {
  TranscriptHash transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256);
  HandshakeFlight flight{{}, transcript};
  compressed_certificate_for(flight, chain(i), context, compressor, cache);
  const auto payload = only_message(flight.bytes);
  const auto* compressed = std::get_if<CompressedCertificateBody>(&payload);
  ASSERT_NE(compressed, nullptr);
  EXPECT_EQ(compressed->algorithm, compressor.algorithm());
  const Bytes expected = certificate_body(i, context);
  ASSERT_EQ(compressed->uncompressed_length, expected.size());
  Bytes rebuilt(expected.size());
  ASSERT_TRUE(testing::certificate_codec(compressor.algorithm())
                  ->decompress(compressed->compressed.view(), rebuilt));
  EXPECT_EQ(rebuilt, expected);
}

TEST(CertCompressionCache, KeepsTheMostRecentlyUsedChains) {
  struct Send {
    int chain;
    A algorithm = A::Zlib;
    Bytes context = {};
  };
  struct Cached {
    int chain;
    A algorithm;
    bool operator==(const Cached&) const = default;
  };
  using E = CompressEffort;
  struct Row {
    std::string name;
    std::size_t capacity;
    std::vector<Send> sends;
    // What each compressor was asked to do, over all sends.
    std::vector<E> zlib_efforts;
    std::vector<E> zstd_efforts;
    // Least recently used first.
    std::vector<Cached> cached;
  };
  const std::vector<Row> rows = {
      {"five chains leave the last four",
       4,
       {{0}, {1}, {2}, {3}, {4}},
       {E::Cached, E::Cached, E::Cached, E::Cached, E::Cached},
       {},
       {{1, A::Zlib}, {2, A::Zlib}, {3, A::Zlib}, {4, A::Zlib}}},
      {"a hit before the fifth chain keeps it and evicts the first",
       4,
       {{0}, {1}, {2}, {3}, {1}, {4}},
       {E::Cached, E::Cached, E::Cached, E::Cached, E::Cached},
       {},
       {{2, A::Zlib}, {3, A::Zlib}, {1, A::Zlib}, {4, A::Zlib}}},
      {"the same chain with another algorithm is a miss",
       4,
       {{0, A::Zlib}, {0, A::Zstd}, {0, A::Zlib}},
       {E::Cached},
       {E::Cached},
       {{0, A::Zstd}, {0, A::Zlib}}},
      {"a request context compresses afresh and leaves the cache alone",
       4,
       {{0}, {1, A::Zlib, {0x07}}, {0, A::Zlib, {0x07}}, {0}},
       {E::Cached, E::OneShot, E::OneShot},
       {},
       {{0, A::Zlib}}},
      {"a disabled cache compresses every time", 0, {{0}, {0}}, {E::OneShot, E::OneShot}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CertCompressionCache cache(row.capacity);
    RecordingCompressor zlib(A::Zlib), zstd(A::Zstd);
    for (const auto& send : row.sends)
      send_compressed(send.chain, send.algorithm == A::Zlib ? zlib : zstd, send.context, &cache);
    EXPECT_EQ(zlib.efforts(), row.zlib_efforts);
    EXPECT_EQ(zstd.efforts(), row.zstd_efforts);
    std::vector<Cached> cached;
    for (const auto& entry : cache.entries()) {
      int which = -1;
      for (int i = 0; i < 5; ++i)
        if (entry->source_encoding == certificate_body(i, {})) which = i;
      cached.push_back({which, entry->algorithm});
      EXPECT_EQ(entry->compressed.uncompressed_length, entry->source_encoding.size());
    }
    EXPECT_EQ(cached, row.cached);
  }
}

TEST(CertCompressionCache, FailedCompressionSendsThePlainCertificate) {
  struct Row {
    std::string name;
    bool fail;
    bool empty_output;
    Bytes context;
  };
  const std::vector<Row> rows = {
      {"compressor fails", true, false, {}},
      {"compressor fails on a one-shot compression", true, false, {0x2a}},
      {"compressor returns nothing", false, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CertCompressionCache cache(4);
    RecordingCompressor compressor(A::Brotli);
    compressor.fail = row.fail;
    compressor.empty_output = row.empty_output;
    TranscriptHash transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256);
    HandshakeFlight flight{{}, transcript};
    // Something already in the flight stays ahead of the certificate.
    add_message_to_transcript(flight, EndOfEarlyDataPayload{});
    compressed_certificate_for(flight, chain(2), row.context, compressor, &cache);

    EXPECT_EQ(compressor.efforts().size(), 1u);
    Bytes expected = testing::hex("05000000");
    const Bytes body = certificate_body(2, row.context);
    put_u8(to_code(HandshakeType::Certificate), expected);
    put_vec24(body, expected);
    EXPECT_EQ(flight.bytes, expected);
    EXPECT_TRUE(cache.entries().empty());
  }
}

// Two connections that miss together both compress, without waiting for
// each other, and both insert; the older entry is the one found later.
TEST(CertCompressionCache, ConcurrentMissesCompressOutsideTheLock) {
  class MeetingCompressor final : public CertificateCompressor {
   public:
    std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                     CompressEffort) const override {
      std::unique_lock lock(mutex_);
      ++inside_;
      met_.notify_all();
      // Both callers must be compressing at once; a lock held around the
      // compression would keep the second one out.
      if (!met_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= 2; }))
        return std::unexpected(CompressionFailed{});
      return Bytes(input.begin(), input.begin() + 8);
    }
    A algorithm() const override { return A::Zstd; }

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable met_;
    mutable int inside_ = 0;
  };
  CertCompressionCache cache(4);
  MeetingCompressor compressor;
  auto send = [&] {
    TranscriptHash transcript = transcript_begin_hash(TranscriptBuffer{}, HashAlgorithm::Sha256);
    HandshakeFlight flight{{}, transcript};
    compressed_certificate_for(flight, chain(1), std::nullopt, compressor, &cache);
    return flight.bytes;
  };
  Bytes first, second;
  std::thread a([&] { first = send(); });
  std::thread b([&] { second = send(); });
  a.join();
  b.join();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], to_code(HandshakeType::CompressedCertificate));
  EXPECT_EQ(first, second);

  const auto both = cache.entries();
  ASSERT_EQ(both.size(), 2u);
  // A hit now: the compressor would fail alone, and the older entry moves
  // to the most recent end.
  EXPECT_EQ(send(), first);
  const auto after = cache.entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], both[1]);
  EXPECT_EQ(after[1], both[0]);
}

}  // namespace
}  // namespace tarnix::tls
