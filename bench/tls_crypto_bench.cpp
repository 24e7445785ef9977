// Key agreement through the TLS client's key-exchange groups: a key pair and
// one agreement per iteration, which is what one handshake costs the client,
// and the agreement alone (decoding the peer's share and deriving), which is
// nearest to what `openssl speed ecdhx25519 ecdhp256` times.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "tls/provider/kx_group.hpp"

namespace tarnix::tls {
namespace {

void BM_KeyExchange(benchmark::State& state, const KeyExchangeGroup& group) {
  // A fixed peer, as a server's share would be.
  auto peer = group.start();
  if (!peer) throw std::runtime_error("start");
  const base::Bytes peer_share((*peer)->pub_key().begin(), (*peer)->pub_key().end());
  for (auto _ : state) {
    auto exchange = group.start();
    if (!exchange) throw std::runtime_error("start");
    auto secret = std::move(**exchange).complete(peer_share);
    if (!secret) throw std::runtime_error("complete");
    benchmark::DoNotOptimize(secret->secret_bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Agreement alone, the part `openssl speed` times.
void BM_AgreeOnly(benchmark::State& state, const KeyExchangeGroup& group) {
  auto peer = group.start();
  if (!peer) throw std::runtime_error("start");
  const base::Bytes peer_share((*peer)->pub_key().begin(), (*peer)->pub_key().end());
  for (auto _ : state) {
    state.PauseTiming();
    auto exchange = group.start();
    if (!exchange) throw std::runtime_error("start");
    state.ResumeTiming();
    auto secret = std::move(**exchange).complete(peer_share);
    if (!secret) throw std::runtime_error("complete");
    benchmark::DoNotOptimize(secret->secret_bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_KeyExchange, X25519, x25519_group());
BENCHMARK_CAPTURE(BM_KeyExchange, P256, secp256r1_group());
BENCHMARK_CAPTURE(BM_AgreeOnly, X25519, x25519_group());
BENCHMARK_CAPTURE(BM_AgreeOnly, P256, secp256r1_group());

}  // namespace
}  // namespace tarnix::tls
