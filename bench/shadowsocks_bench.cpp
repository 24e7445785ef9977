// Sealing throughput of the Shadowsocks TCP writer per method: one full chunk
// of the method (16 KiB, 0x3FFF bytes for the AEAD family) per iteration,
// length and payload sealed into the writer's one buffer. Compare with the
// raw AEAD numbers of crypto_bench.
#include <benchmark/benchmark.h>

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

BENCHMARK_CAPTURE(seal_chunks, aes_128_gcm, ShadowsocksMethod::Aes128Gcm);
BENCHMARK_CAPTURE(seal_chunks, aes_256_gcm, ShadowsocksMethod::Aes256Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_aes_128_gcm, ShadowsocksMethod::Blake3Aes128Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_aes_256_gcm, ShadowsocksMethod::Blake3Aes256Gcm);
BENCHMARK_CAPTURE(seal_chunks, blake3_chacha20_poly1305, ShadowsocksMethod::Blake3Chacha20Poly1305);

}  // namespace
