// ML-KEM-768 key generation, encapsulation and decapsulation: the cost a
// post-quantum key share adds to each TLS handshake (the client generates a
// key and decapsulates once per connection).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "crypto/mlkem768.hpp"

namespace tarnix::crypto::mlkem768 {
namespace {

constexpr std::array<std::uint8_t, kSeedLen> kSeed{1, 2, 3, 4, 5, 6, 7, 8};

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = generate_key_pair_from_seeds(kSeed, kSeed);
    benchmark::DoNotOptimize(keys.encapsulation_key);
  }
}

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto keys = generate_key_pair_from_seeds(kSeed, kSeed);
  for (auto _ : state) {
    auto encapsulation = encapsulate_with_message(keys.encapsulation_key, kSeed);
    if (!encapsulation) throw std::runtime_error("encapsulate");
    benchmark::DoNotOptimize(encapsulation->ciphertext);
  }
}

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto keys = generate_key_pair_from_seeds(kSeed, kSeed);
  const auto encapsulation = encapsulate_with_message(keys.encapsulation_key, kSeed);
  if (!encapsulation) throw std::runtime_error("encapsulate");
  for (auto _ : state) {
    auto secret = decapsulate(keys.decapsulation_key, encapsulation->ciphertext);
    benchmark::DoNotOptimize(secret);
  }
}

BENCHMARK(BM_MlKem768KeyGen);
BENCHMARK(BM_MlKem768Encaps);
BENCHMARK(BM_MlKem768Decaps);

}  // namespace
}  // namespace tarnix::crypto::mlkem768
