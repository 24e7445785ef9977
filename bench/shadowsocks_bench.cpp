// Sealing and opening throughput of the Shadowsocks TCP stream per method: one full chunk
// of the method (16 KiB, 0x3FFF bytes for the AEAD family) per iteration,
// length and payload sealed into the writer's one buffer. Compare with the
// raw AEAD numbers of crypto_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/outbound/shadowsocks/tcp_codec.hpp"

namespace {

using namespace tarnix;
using core::ShadowsocksMethod;

void seal_chunks(benchmark::State& state, ShadowsocksMethod method) {
  const std::vector<std::uint8_t> key(core::key_len(method), 0x42);
  const std::vector<std::uint8_t> salt(core::key_len(method), 0x17);
  const std::vector<std::uint8_t> data(16 * 1024, 0xA5);
  core::shadowsocks::TcpEncoder encoder(method, key, salt, {}, [] { return std::int64_t{0}; });
  encoder.consume(encoder.pending().size());
  std::size_t sealed = 0;
  for (auto _ : state) {
    const std::size_t taken = encoder.seal(data);
    benchmark::DoNotOptimize(encoder.pending().data());
    encoder.consume(encoder.pending().size());
    sealed += taken;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sealed));
}

// Opening throughput of the reader for the AEAD methods, whose server stream
// has the client's framing: a stream of sealed 16 KiB chunks made once, fed
// to a new reader per pass. (The 2022 methods open data chunks the same way;
// only their first header differs.)
void open_chunks(benchmark::State& state, ShadowsocksMethod method) {
  const std::vector<std::uint8_t> key(core::key_len(method), 0x42);
  const std::vector<std::uint8_t> salt(core::key_len(method), 0x17);
  const std::vector<std::uint8_t> data(16 * 1024, 0xA5);
  constexpr int kChunks = 64;
  core::shadowsocks::TcpEncoder encoder(method, key, salt, {}, [] { return std::int64_t{0}; });
  std::vector<std::uint8_t> wire(encoder.pending().begin(), encoder.pending().end());
  encoder.consume(encoder.pending().size());
  std::size_t plain = 0;
  for (int i = 0; i < kChunks; ++i) {
    plain += encoder.seal(data);
    wire.insert(wire.end(), encoder.pending().begin(), encoder.pending().end());
    encoder.consume(encoder.pending().size());
  }
  std::size_t opened = 0;
  for (auto _ : state) {
    core::shadowsocks::TcpDecoder decoder(method, key, [] { return std::int64_t{0}; });
    std::size_t at = 0;
    while (at < wire.size()) {
      auto space = decoder.input_space();
      if (space.empty()) {
        opened += decoder.plaintext().size();
        decoder.consume(decoder.plaintext().size());
        if (!decoder.open_buffered()) state.SkipWithError("open failed");
        continue;
      }
      const std::size_t n = std::min(space.size(), wire.size() - at);
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      at += n;
      if (!decoder.commit(n)) state.SkipWithError("open failed");
    }
    while (!decoder.plaintext().empty()) {
      opened += decoder.plaintext().size();
      decoder.consume(decoder.plaintext().size());
      if (!decoder.open_buffered()) state.SkipWithError("open failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(opened));
  benchmark::DoNotOptimize(plain);
}

BENCHMARK_CAPTURE(open_chunks, aes_128_gcm, ShadowsocksMethod::Aes128Gcm);
BENCHMARK_CAPTURE(open_chunks, aes_256_gcm, ShadowsocksMethod::Aes256Gcm);

BENCHMARK_CAPTURE(seal_chunks, aes_128_gcm, ShadowsocksMethod::Aes128Gcm);
BENCHMARK_CAPTURE(seal_chunks, aes_256_gcm, ShadowsocksMethod::Aes256Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_aes_128_gcm, ShadowsocksMethod::Blake3Aes128Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_aes_256_gcm, ShadowsocksMethod::Blake3Aes256Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_chacha20_poly1305, ShadowsocksMethod::Blake3Chacha20Poly1305);

}  // namespace
