// Seal and open throughput through our Aead wrapper, beside the same work
// done with libcrypto's EVP calls directly, so the wrapper's overhead shows as
// the difference. Three sizes: a Shadowsocks length prefix (2 bytes), a small
// chunk as some servers send them (2 KiB) and a full one (16 KiB), so that
// the fixed cost of a call shows beside the cost per byte.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "crypto/aead.hpp"
#include "crypto/xchacha20poly1305.hpp"

namespace tarnix::crypto {
namespace {

// The default case serves both ChaCha20 variants: XChaCha20 runs as plain ChaCha20-Poly1305 under
// a subkey that evp_start derives.
const EVP_CIPHER* evp_cipher(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlgorithm::Aes256Gcm:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

// The per-chunk nonce of a stream protocol: a little-endian counter.
void bump(base::MutableByteSpan nonce) {
  // The carry moves on only while a byte wraps to zero: ff 00 becomes 00 01. A nonce of all ff
  // bytes wraps round to zero.
  for (auto& b : nonce)
    if (++b != 0) break;
}

// Counts payload bytes only. The 16-byte tag is left out, which matters most at the 2-byte size,
// where the tag is longer than the data.
void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_WrapperSeal(benchmark::State& state, AeadAlgorithm algorithm) {
  const auto kChunk = static_cast<std::size_t>(state.range(0));
  const base::Bytes key(aead_key_size(algorithm), 0x42);
  auto aead = Aead::create(algorithm, key);
  if (!aead) throw std::runtime_error("create");
  base::Bytes nonce(aead_nonce_size(algorithm));
  // The spare bytes at the end take the tag, because sealing writes ciphertext and tag back into
  // the same buffer.
  base::Bytes buffer(kChunk + kAeadTagSize, 0x17);
  for (auto _ : state) {
    // Each message gets a nonce of its own, as in a real stream; the counter starts at zero, so
    // the first one used is 1.
    bump(nonce);
    // Sealing in place means that each round encrypts the ciphertext of the round before; no copy
    // is timed.
    auto n = aead->seal(nonce, {}, base::ByteSpan(buffer).first(kChunk), buffer);
    benchmark::DoNotOptimize(n);
    // Makes the compiler treat the buffer as read, so it cannot drop the writes.
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

void BM_WrapperOpen(benchmark::State& state, AeadAlgorithm algorithm) {
  const auto kChunk = static_cast<std::size_t>(state.range(0));
  const base::Bytes key(aead_key_size(algorithm), 0x42);
  auto aead = Aead::create(algorithm, key);
  if (!aead) throw std::runtime_error("create");
  // Opening must use the nonce the message was sealed with, so it stays fixed here and no bump is
  // timed.
  const base::Bytes nonce(aead_nonce_size(algorithm), 0x01);
  base::Bytes sealed(kChunk + kAeadTagSize, 0x17);
  if (!aead->seal(nonce, {}, base::ByteSpan(sealed).first(kChunk), sealed))
    throw std::runtime_error("seal");
  // A separate output leaves the sealed message intact for the next round.
  base::Bytes plain(kChunk);
  // The same message each time, so every open authenticates.
  for (auto _ : state) {
    auto n = aead->open(nonce, {}, sealed, plain);
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

// What a caller of EVP would write without our layer: the context keyed
// once, the nonce set per chunk (and for XChaCha20 the HChaCha20 subkey with
// it, the same work the wrapper does).
bool evp_start(EVP_CIPHER_CTX* ctx, AeadAlgorithm algorithm, const base::Bytes& key,
               const base::Bytes& nonce, int enc) {
  // Null cipher and key keep those already in the context, so only the nonce and the direction are
  // set and no key schedule is repeated.
  if (algorithm != AeadAlgorithm::XChaCha20Poly1305)
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), enc) == 1;
  // XChaCha20 splits its 24-byte nonce: the first 16 bytes and the key give the subkey, and the
  // last 8 fill bytes 4 to 11 of the inner nonce, whose first four stay zero.
  std::array<std::uint8_t, 32> subkey;
  hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32),
            std::span<const std::uint8_t, 16>(nonce.data(), 16), subkey);
  std::array<std::uint8_t, 12> inner{};
  std::copy(nonce.begin() + 16, nonce.end(), inner.begin() + 4);
  // The subkey depends on the nonce, so here the key has to be set anew for each chunk.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), inner.data(), enc) == 1;
}

void BM_EvpSeal(benchmark::State& state, AeadAlgorithm algorithm) {
  const auto kChunk = static_cast<std::size_t>(state.range(0));
  const base::Bytes key(aead_key_size(algorithm), 0x42);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool xchacha = algorithm == AeadAlgorithm::XChaCha20Poly1305;
  // Done once, outside the timed loop. For XChaCha20 the key stays null, since evp_start supplies
  // a subkey each time. The final 1 selects encryption.
  EVP_CipherInit_ex(ctx, evp_cipher(algorithm), nullptr, xchacha ? nullptr : key.data(), nullptr,
                    1);
  base::Bytes nonce(aead_nonce_size(algorithm));
  base::Bytes buffer(kChunk + kAeadTagSize, 0x17);
  for (auto _ : state) {
    bump(nonce);
    int n = 0;
    int last = 0;
    // The order is fixed: the tag exists only after the final call. That call adds no bytes with
    // these ciphers, so the tag can go directly behind the ciphertext, the layout the wrapper
    // uses.
    if (!evp_start(ctx, algorithm, key, nonce, 1) ||
        EVP_CipherUpdate(ctx, buffer.data(), &n, buffer.data(), static_cast<int>(kChunk)) != 1 ||
        EVP_CipherFinal_ex(ctx, buffer.data() + kChunk, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + kChunk) != 1)
      state.SkipWithError("seal failed");
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  set_rate(state);
}

void BM_EvpOpen(benchmark::State& state, AeadAlgorithm algorithm) {
  const auto kChunk = static_cast<std::size_t>(state.range(0));
  const base::Bytes key(aead_key_size(algorithm), 0x42);
  auto aead = Aead::create(algorithm, key);
  if (!aead) throw std::runtime_error("create");
  const base::Bytes nonce(aead_nonce_size(algorithm), 0x01);
  base::Bytes sealed(kChunk + kAeadTagSize, 0x17);
  // The message comes from the wrapper, so the direct EVP calls below succeed only if both agree
  // on nonce handling and tag position.
  if (!aead->seal(nonce, {}, base::ByteSpan(sealed).first(kChunk), sealed))
    throw std::runtime_error("seal");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool xchacha = algorithm == AeadAlgorithm::XChaCha20Poly1305;
  EVP_CipherInit_ex(ctx, evp_cipher(algorithm), nullptr, xchacha ? nullptr : key.data(), nullptr,
                    0);
  base::Bytes plain(kChunk);
  for (auto _ : state) {
    int n = 0;
    int last = 0;
    // The expected tag must be set before the final call, which compares it and fails on a
    // mismatch. The update has already written the plaintext by then, so `plain` counts as
    // authenticated only once the whole chain succeeds.
    if (!evp_start(ctx, algorithm, key, nonce, 0) ||
        EVP_CipherUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(kChunk)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kChunk) != 1 ||
        EVP_CipherFinal_ex(ctx, plain.data() + kChunk, &last) != 1)
      state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  // One context serves all iterations, so its allocation and release stay out of the timing.
  EVP_CIPHER_CTX_free(ctx);
  set_rate(state);
}

// Registers one function for four algorithms at three sizes. The algorithm arrives as the extra
// argument and the size as range(0). The last entry has no semicolon; the line that uses the macro
// supplies it.
#define TARNIX_AEAD_BENCH(fn)                                                                  \
  BENCHMARK_CAPTURE(fn, aes_128_gcm, AeadAlgorithm::Aes128Gcm)->Arg(2)->Arg(2048)->Arg(16384); \
  BENCHMARK_CAPTURE(fn, aes_256_gcm, AeadAlgorithm::Aes256Gcm)->Arg(2)->Arg(2048)->Arg(16384); \
  BENCHMARK_CAPTURE(fn, chacha20_poly1305, AeadAlgorithm::ChaCha20Poly1305)                    \
      ->Arg(2)                                                                                 \
      ->Arg(2048)                                                                              \
      ->Arg(16384);                                                                            \
  BENCHMARK_CAPTURE(fn, xchacha20_poly1305, AeadAlgorithm::XChaCha20Poly1305)                  \
      ->Arg(2)                                                                                 \
      ->Arg(2048)                                                                              \
      ->Arg(16384)

// Each wrapper run is followed by its EVP counterpart, so the pairs to compare stand close
// together in the output.
TARNIX_AEAD_BENCH(BM_WrapperSeal);
TARNIX_AEAD_BENCH(BM_EvpSeal);
TARNIX_AEAD_BENCH(BM_WrapperOpen);
TARNIX_AEAD_BENCH(BM_EvpOpen);

}  // namespace
}  // namespace tarnix::crypto
